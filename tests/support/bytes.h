// Inputs and expected outputs that many suites build: seeded random bytes, and the bytes
// evensift keeps.
#pragma once

#include <cstddef>
#include <string>

// n bytes from std::mt19937 seeded with seed, one byte a draw.
std::string random_bytes(size_t n, unsigned seed);

// The bytes of in at from, from + 2, from + 4 ...: what evensift writes for in, from 0.
std::string even_bytes(const std::string &in, size_t from = 0);
