#include "pack.h"

#include "scan.h"

#include <bit>

namespace {

// Input bytes the literal scan reads from where it stands.
constexpr size_t lookahead = scan_width + 2;

// Bits for the places in p[0, 16) where a run item starts, given that a run starts at
// p[0]: a zero byte, or three equal bytes in a row. Reads p[0, 18). Between two such
// places every byte is a literal, since a run item can begin nowhere else.
inline unsigned item_start_mask(const unsigned char *p)
{
#if defined(__SSE2__)
    __m128i a = load16(p), b = load16(p + 1), c = load16(p + 2);
    __m128i zero = _mm_cmpeq_epi8(a, _mm_setzero_si128());
    __m128i three = _mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c));
    return mask_of(_mm_or_si128(zero, three));
#else
    unsigned m = 0;
    for (unsigned j = 0; j < scan_width; ++j)
        m |= unsigned(p[j] == 0 || (p[j] == p[j + 1] && p[j + 1] == p[j + 2])) << j;
    return m;
#endif
}

// Where the run of c from in[i] on ends, at most n.
size_t run_end(const unsigned char *in, size_t i, size_t n, unsigned char c)
{
    for (; i + scan_width <= n; i += scan_width) {
        unsigned differ = equal_mask(in + i, c) ^ 0xFFFF;
        if (differ)
            return i + lowest_bit(differ);
    }
    while (i < n && in[i] == c)
        ++i;
    return i;
}

void store_le64(unsigned char *out, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(out, &v, 8);
    } else {
        for (int k = 0; k < 8; ++k)
            out[k] = (unsigned char)(v >> (8 * k));
    }
}

// What encapsular writes for a run of c, 1 to longest_item_run bytes long, done with
// one 8-byte store and no branch on the run's length (runs in an image have lengths no
// predictor can guess). out needs room for 8 bytes.
size_t put_run(unsigned char c, uint32_t n, unsigned char *out)
{
    uint64_t literals = c * uint64_t{0x0101};
    uint64_t short_run = uint64_t{c} << 8 | uint64_t{n} << 16;
    uint64_t long_run = uint64_t{c} << 8 | uint64_t{n} << 24;
    bool as_literals = c != 0 && n <= 2;
    bool as_short = n <= 255;
    store_le64(out, as_literals ? literals : as_short ? short_run : long_run);
    return as_literals ? n : as_short ? 3 : 7;
}

// Adds m more bytes to the pending run, writing a full item each time the run would
// grow past what one item can state.
size_t grow_run(PackState &st, uint64_t m, unsigned char *out)
{
    size_t o = 0;
    uint64_t total = st.length + m;
    while (total > longest_item_run) {
        o += encapsular(st.byte, longest_item_run, out + o);
        total -= longest_item_run;
    }
    st.length = total;
    return o;
}

// Writes a run of c, n bytes long, that ended inside the block. out needs room for the
// items and 8 bytes more.
size_t put_ended_run(unsigned char c, uint64_t n, unsigned char *out)
{
    PackState run{c, 0};
    size_t o = grow_run(run, n, out);
    return o + put_run(c, (uint32_t)run.length, out + o);
}

}  // namespace

size_t encapsular(unsigned char c, uint32_t n, unsigned char *out)
{
    if (n == 0)
        return 0;  // the empty run, including the packer's starting one
    if (n > 2 || c == 0) {
        out[0] = 0;
        out[1] = c;
        if (n <= 255) {
            out[2] = (unsigned char)n;
            return 3;
        }
        out[2] = 0;
        out[3] = (unsigned char)n;
        out[4] = (unsigned char)(n >> 8);
        out[5] = (unsigned char)(n >> 16);
        out[6] = (unsigned char)(n >> 24);
        return 7;
    }
    for (uint32_t k = 0; k < n; ++k)
        out[k] = c;
    return n;
}

// The room pack_bound gives is what the output can take plus a margin: the vector
// stores below write up to 16 bytes at o while o stays within 3 * i + 7, and they run
// only with 18 input bytes still ahead of i, or for a run that ends before n.
size_t pack_block(PackState &st, const unsigned char *in, size_t n, unsigned char *out)
{
    // The pending run goes on while the block starts with its byte.
    size_t i = run_end(in, 0, n, st.byte);
    size_t o = grow_run(st, i, out);
    if (i == n)
        return o;
    o += encapsular(st.byte, (uint32_t)st.length, out + o);

    // From here on a run starts at in[i].
    for (;;) {
        // Literals are copied sixteen at a time up to where the next run item starts.
        while (i + lookahead <= n) {
            unsigned starts = item_start_mask(in + i);
            copy16(out + o, in + i);
            unsigned literals = starts ? lowest_bit(starts) : (unsigned)scan_width;
            i += literals;
            o += literals;
            if (starts)
                break;
        }
        // The run at in[i]: written if it ends inside the block, else left pending.
        unsigned char c = in[i];
        size_t end = run_end(in, i + 1, n, c);
        if (end == n) {
            st.byte = c;
            st.length = 0;
            return o + grow_run(st, end - i, out + o);
        }
        o += put_ended_run(c, end - i, out + o);
        i = end;
    }
}

size_t pack_finish(PackState &st, unsigned char *out)
{
    size_t o = encapsular(st.byte, (uint32_t)st.length, out);
    st = PackState{};
    return o;
}
