// The packed stream's items: a literal byte, the escape byte followed by the run byte and
// a count byte (a short run), or the escape byte, the run byte, a zero count byte and a
// 32-bit count, least significant byte first (a long run).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned char escape_byte = 0;
inline constexpr size_t short_item_size = 3;
inline constexpr size_t long_item_size = 7;
// The longest run a short item states; a longer one takes a long item.
inline constexpr uint32_t short_run_limit = 255;
// The longest run one item can state.
inline constexpr uint32_t longest_item_run = 2147483647u;

// Writes one run of byte c, n times, as packed items into out and returns their size:
// nothing for n == 0; literals for one or two non-zero bytes; otherwise one run item,
// short up to short_run_limit and long above. n must not exceed longest_item_run.
inline size_t encapsular(unsigned char c, uint32_t n, unsigned char *out)
{
    if (n == 0)
        return 0;  // the empty run, including the packer's starting one
    if (n > 2 || c == escape_byte) {
        out[0] = escape_byte;
        out[1] = c;
        if (n <= short_run_limit) {
            out[2] = (unsigned char)n;
            return short_item_size;
        }
        out[2] = 0;
        out[3] = (unsigned char)n;
        out[4] = (unsigned char)(n >> 8);
        out[5] = (unsigned char)(n >> 16);
        out[6] = (unsigned char)(n >> 24);
        return long_item_size;
    }
    for (uint32_t k = 0; k < n; ++k)
        out[k] = c;
    return n;
}
