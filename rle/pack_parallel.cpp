#include "pack_parallel.h"

#include <cstring>

namespace {

uint64_t repeated(unsigned char b)
{
    return 0x0101010101010101u * b;
}

// How many of p[0, n) from the start are equal to b, a word at a time: once a piece,
// so the plain loop is enough.
size_t run_forward(const unsigned char *p, size_t n, unsigned char b)
{
    const uint64_t all = repeated(b);
    size_t i = 0;
    for (uint64_t w; i + 8 <= n; i += 8) {
        memcpy(&w, p + i, 8);
        if (w != all)
            break;
    }
    while (i < n && p[i] == b)
        i++;
    return i;
}

// How many of p[0, n) from the end are equal to b.
size_t run_backward(const unsigned char *p, size_t n, unsigned char b)
{
    const uint64_t all = repeated(b);
    size_t i = 0;
    for (uint64_t w; i + 8 <= n; i += 8) {
        memcpy(&w, p + n - i - 8, 8);
        if (w != all)
            break;
    }
    while (i < n && p[n - i - 1] == b)
        i++;
    return i;
}

// Lengthens carry by len bytes of b, closing carry first when it is of another byte and
// writing an item of longest_item_run whenever the run grows past that, as pack_block
// does. len <= longest_item_run, so at most one such item.
size_t lengthen(PackState &carry, unsigned char b, uint64_t len, unsigned char *out)
{
    size_t k = 0;
    if (carry.byte != b) {
        k += encapsular(carry.byte, (uint32_t)carry.length, out);
        carry.byte = b;
        carry.length = 0;
    }
    return k + grow_run(carry, len, out + k);
}

}  // namespace

PackedPiece pack_piece(const unsigned char *in, size_t n, unsigned char *out)
{
    PackedPiece p;
    p.head_byte = in[0];
    size_t head = run_forward(in, n, in[0]);
    p.head_length = head;
    if (head == n) {
        p.one_run = true;
        return p;
    }
    p.tail_byte = in[n - 1];
    size_t tail = run_backward(in, n, in[n - 1]);
    p.tail_length = tail;
    // The runs between head and tail, packed alone: the last of them ends where the tail
    // begins, so it is closed too.
    PackState body;
    size_t k = pack_block(body, in + head, n - head - tail, out);
    p.body_size = k + pack_finish(body, out + k);
    return p;
}

size_t join_piece(PackState &carry, const PackedPiece &p, unsigned char *out)
{
    size_t k = lengthen(carry, p.head_byte, p.head_length, out);
    if (!p.one_run) {
        k += encapsular(carry.byte, (uint32_t)carry.length, out + k);
        carry.byte = p.tail_byte;
        carry.length = p.tail_length;
    }
    return k;
}
