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

// A run of byte c, n times (n > 0), takes a run item; otherwise it is written as n
// literals. The byte comes as a word below 256, here and in short_item_word: the packer's
// loops hold it so, and a byte-typed parameter makes g++ extend it again at each use,
// three to four instructions more a run in the dense path.
inline constexpr bool takes_item(uint32_t c, uint32_t n)
{
    return (n > 2) | (c == escape_byte);
}

// The short item of a run of byte c (below 256), n times (n <= short_run_limit), as a
// number whose bytes, least significant first, are the item's short_item_size bytes and
// a zero: what the kernels store in one go.
inline constexpr uint32_t short_item_word(uint32_t c, uint32_t n)
{
    return uint32_t{escape_byte} | c << 8 | n << 16;
}

// Writes one run of byte c, n times, as packed items into out and returns their size:
// nothing for n == 0; literals for one or two non-zero bytes; otherwise one run item,
// short up to short_run_limit and long above. n must not exceed longest_item_run.
inline size_t encapsular(unsigned char c, uint32_t n, unsigned char *out)
{
    if (n == 0)
        return 0;  // the empty run, including the packer's starting one
    if (takes_item(c, n)) {
        if (n <= short_run_limit) {
            uint32_t item = short_item_word(c, n);
            for (size_t k = 0; k < short_item_size; ++k)
                out[k] = (unsigned char)(item >> 8 * k);
            return short_item_size;
        }
        out[0] = escape_byte;
        out[1] = c;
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
