// The benchmark inputs, made the same way for the micro-benchmarks and for bench/compare
// (through the make_input program), so both measure the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// text:   a tar of /usr/include (repeated to length), or generated C-like text without it
// runny:  runs of geometric length (mean 24) of random byte values, each unlike the last
// image:  runs of geometric length (mean 16) over a few byte values, zero among them
// random: uniformly random bytes
// zeros:  all zero bytes
inline const char *const input_kinds[] = {"text", "runny", "image", "random", "zeros"};

// Fills out with n bytes of the named kind; false for an unknown kind. Deterministic:
// the same kind and length give the same bytes on the same machine.
bool make_input(const std::string &kind, size_t n, std::vector<unsigned char> &out);
