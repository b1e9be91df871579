/*
 * Builds test inputs that repeat for the same seed, and picks out every second byte with a plain
 * loop.
 */
#include "bytes.h"

#include <random>

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)gen();
    return s;
}

std::string even_bytes(const std::string &in, size_t from)
{
    std::string out;
    for (size_t i = from; i < in.size(); i += 2)
        out += in[i];
    return out;
}
