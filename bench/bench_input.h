// The micro-benchmarks' inputs: made once per kind and kept for the whole run.
#pragma once

#include "blockio.h"
#include "inputs.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Large enough to leave the caches nearer the processor, as the tools' input does; the
// kernels see it the way the tools do, in blocks of io_block_size.
inline constexpr size_t bench_input_bytes = 16 << 20;

inline const std::vector<unsigned char> &bench_input(const std::string &kind)
{
    static std::map<std::string, std::vector<unsigned char>> made;
    auto it = made.find(kind);
    if (it == made.end()) {
        std::vector<unsigned char> data;
        make_input(kind, bench_input_bytes, data);
        it = made.emplace(kind, std::move(data)).first;
    }
    return it->second;
}
