#include "pack.h"

#include <cstring>

namespace {

// Bytes from in[i] on that equal c, up to n.
size_t run_end(const unsigned char *in, size_t i, size_t n, unsigned char c)
{
    while (i < n && in[i] == c)
        ++i;
    return i;
}

// The longest stretch from in[i] that is written byte for byte as literals: runs of one
// or two non-zero bytes, each ended inside the block (the byte after it is present), so
// none of them can still grow in the next block.
size_t literal_end(const unsigned char *in, size_t i, size_t n)
{
    while (i < n && in[i] != 0) {
        size_t len = (i + 1 < n && in[i + 1] == in[i]) ? 2 : 1;
        if (i + len >= n || in[i + len] == in[i])
            break;
        i += len;
    }
    return i;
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

size_t pack_block(PackState &st, const unsigned char *in, size_t n, unsigned char *out)
{
    size_t o = 0, i = 0;
    while (i < n) {
        if (in[i] != st.byte) {
            // The pending run ends here.
            o += encapsular(st.byte, (uint32_t)st.length, out + o);
            size_t lit = literal_end(in, i, n);
            memcpy(out + o, in + i, lit - i);
            o += lit - i;
            i = lit;  // still inside the block: the stretch stops before its last run
            st.byte = in[i];
            st.length = 0;
        }
        size_t end = run_end(in, i, n, st.byte);
        o += grow_run(st, end - i, out + o);
        i = end;
    }
    return o;
}

size_t pack_finish(PackState &st, unsigned char *out)
{
    size_t o = encapsular(st.byte, (uint32_t)st.length, out);
    st = PackState{};
    return o;
}
