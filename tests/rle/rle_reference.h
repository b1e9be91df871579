// Plain references for the run-length tests: the packer and the reader written the
// slow, obvious way (one byte at a time), inputs rich in the run lengths that sit on the
// format's edges, and small helpers shared by the kernel and program tests.
#pragma once

#include "format.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace rle_test {

inline void put_run(std::string &out, unsigned char c, int64_t n)
{
    if (n > 2 || c == escape_byte) {
        out += (char)escape_byte;
        out += (char)c;
        if (n <= short_run_limit) {
            out += (char)n;
        } else {
            out += '\0';
            for (int shift = 0; shift < 32; shift += 8)
                out += (char)((n >> shift) & 0xff);
        }
    } else {
        out.append((size_t)n, (char)c);
    }
}

// One byte at a time, from a pending run of `length` bytes `pending` (the packer starts
// from an empty run of 'x'); a run that would grow past the longest item goes on in a
// new item of the same byte.
inline std::string reference_pack_from(unsigned char pending, int64_t length, const std::string &in)
{
    std::string out;
    for (char ch : in) {
        unsigned char c = (unsigned char)ch;
        if (c == pending) {
            if (length == longest_item_run) {
                put_run(out, pending, length);
                length = 0;
            }
            ++length;
        } else {
            put_run(out, pending, length);
            pending = c;
            length = 1;
        }
    }
    put_run(out, pending, length);
    return out;
}

inline std::string reference_pack(const std::string &in)
{
    return reference_pack_from('x', 0, in);
}

struct Decoded {
    std::string plain;       // what the complete items stand for
    bool truncated = false;  // the stream ended inside a run item
};

inline Decoded reference_unpack(const std::string &packed)
{
    Decoded d;
    size_t i = 0, n = packed.size();
    while (i < n) {
        unsigned char first = (unsigned char)packed[i];
        if (first != escape_byte) {
            d.plain += (char)first;
            ++i;
            continue;
        }
        if (i + short_item_size > n) {
            d.truncated = true;
            break;
        }
        char byte = packed[i + 1];
        unsigned char k = (unsigned char)packed[i + 2];
        if (k != 0) {
            d.plain.append(k, byte);
            i += short_item_size;
            continue;
        }
        if (i + long_item_size > n) {
            d.truncated = true;
            break;
        }
        uint32_t u = 0;
        for (int b = 0; b < 4; ++b)
            u |= (uint32_t)(unsigned char)packed[i + 3 + b] << (8 * b);
        int32_t count = (int32_t)u;
        if (count > 0)
            d.plain.append((size_t)count, byte);
        i += long_item_size;
    }
    return d;
}

// A plain stream of about `size` bytes made mostly of runs of the lengths where the
// format changes form, of zero bytes, of the letter x (the packer's starting byte), and
// of runs that merge with the one before.
inline std::string rich_input(std::mt19937 &gen, size_t size)
{
    static const size_t edge_lengths[] = {
        1, 2, 3, short_run_limit - 1, short_run_limit, short_run_limit + 1, short_run_limit + 2};
    std::string s;
    while (s.size() < size) {
        size_t len = gen() % 10 < 7 ? edge_lengths[gen() % 7] : 1 + gen() % 600;
        unsigned pick = gen() % 10;
        char c = pick < 3                   ? '\0'
                 : pick < 4                 ? 'x'
                 : (pick < 6 && !s.empty()) ? s.back()
                                            : (char)gen();
        s.append(len, c);
    }
    return s;
}

// "00 61 03" -> the three bytes.
inline std::string bytes(const char *hex)
{
    std::string s;
    while (*hex) {
        if (*hex == ' ') {
            ++hex;
            continue;
        }
        s += (char)std::stoi(std::string(hex, 2), nullptr, 16);
        hex += 2;
    }
    return s;
}

inline std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (char ch : s) {
        unsigned char c = (unsigned char)ch;
        if (!h.empty())
            h += ' ';
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

struct PackCase {
    const char *name;
    std::string plain;
    const char *packed;  // hexadecimal
};

// How the packer writes each kind of run, and the worked example of the format.
inline const PackCase pack_cases[] = {
    {"empty", "", ""},
    {"x", "x", "78"},
    {"xxx", "xxx", "00 78 03"},
    {"y", "y", "79"},
    {"one zero", std::string(1, '\0'), "00 00 01"},
    {"two zeros", std::string(2, '\0'), "00 00 02"},
    {"aa", "aa", "61 61"},
    {"aaa", "aaa", "00 61 03"},
    {"255 a", std::string(255, 'a'), "00 61 ff"},
    {"256 a", std::string(256, 'a'), "00 61 00 00 01 00 00"},
    {"300 zeros", std::string(300, '\0'), "00 00 00 2c 01 00 00"},
    {"worked example", "aaab" + std::string(1, '\0') + "cc" + std::string(300, 'd') + "e",
     "00 61 03 62 00 00 01 63 63 00 64 00 2c 01 00 00 65"},
};

struct UnpackCase {
    const char *name;
    const char *packed;  // hexadecimal
    std::string plain;
};

// What the reader accepts beyond what the packer writes.
inline const UnpackCase unpack_cases[] = {
    {"literals only", "61 62 ff 01", "ab\xff\x01"},
    {"short run of one", "00 61 01", "a"},
    {"count byte is unsigned", "00 61 ff", std::string(255, 'a')},
    {"long count 300", "00 61 00 2c 01 00 00", std::string(300, 'a')},
    {"long count 5", "00 61 00 05 00 00 00 62", "aaaaab"},
    {"long count 0", "00 61 00 00 00 00 00 62", "b"},
    {"long count -1", "00 61 00 ff ff ff ff 62", "b"},
    {"long count most negative", "00 61 00 00 00 00 80 62", "b"},
    {"items repeating a byte", "00 61 03 00 61 02 61 61", "aaaaaaa"},
    {"zero byte runs", "00 00 01 00 00 00 03 00 00 00", std::string(4, '\0')},
};

}  // namespace rle_test
