// How every fuzz target reads its input, so that the fuzzer chooses the block
// boundaries and buffer sizes as well as the bytes, and handmade seeds stay readable:
//
//   byte 0        flags, used by some targets
//   bytes 1..3    the lengths a, b, c of three size plans, each taken modulo 16
//   next a+b+c    the plans' bytes, in order
//   the rest      the payload
//
// A seed of four zero bytes followed by a payload feeds that payload in one block.
// An input too short for its header leaves the missing plans empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// A cycle of sizes taken from the input. An empty plan, or one of zeros only, has no
// sizes: next() then answers `fallback` every time.
struct SizePlan {
    const uint8_t *bytes = nullptr;
    size_t count = 0;
    size_t at = 0;
};

inline size_t next_size(SizePlan &p, size_t fallback)
{
    if (p.count == 0)
        return fallback;
    size_t v = p.bytes[p.at];
    p.at = (p.at + 1) % p.count;
    return v;
}

inline SizePlan make_plan(const uint8_t *bytes, size_t count)
{
    bool any = false;
    for (size_t i = 0; i < count; i++)
        any = any || bytes[i] != 0;
    return any ? SizePlan{bytes, count, 0} : SizePlan{};
}

struct FuzzInput {
    uint8_t flags = 0;
    SizePlan plan[3];
    const uint8_t *payload = nullptr;
    size_t n = 0;
};

inline FuzzInput split_input(const uint8_t *data, size_t size)
{
    FuzzInput in;
    size_t at = 0;
    if (at < size)
        in.flags = data[at++];
    size_t len[3] = {0, 0, 0};
    for (size_t &l : len)
        if (at < size)
            l = data[at++] % 16;
    for (int i = 0; i < 3; i++) {
        size_t l = len[i] < size - at ? len[i] : size - at;
        in.plan[i] = make_plan(data + at, l);
        at += l;
    }
    in.payload = data + at;
    in.n = size - at;
    return in;
}

// A heap copy of exactly n bytes, so that AddressSanitizer reports a kernel that reads
// past the end of the block it was given, even in the middle of the payload.
inline std::unique_ptr<unsigned char[]> exact_copy(const uint8_t *src, size_t n)
{
    std::unique_ptr<unsigned char[]> p(new unsigned char[n]);
    for (size_t i = 0; i < n; i++)
        p[i] = src[i];
    return p;
}

// A property does not hold: say which and stop, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE_NAME__, __LINE__, #cond);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
