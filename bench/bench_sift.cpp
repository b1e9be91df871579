// Throughput of the sift kernel over the benchmark inputs, a block at a time as evensift
// calls it (into a second buffer, so the input stays the same from one pass to the next).
#include "bench_input.h"
#include "sift.h"

namespace {

void sift(benchmark::State &state, const char *kind)
{
    const std::vector<unsigned char> &in = bench_input(kind);
    static unsigned char out[io_block_size];
    for (auto _ : state) {
        bool odd = false;
        for (size_t at = 0; at < in.size(); at += io_block_size) {
            size_t n = std::min(io_block_size, in.size() - at);
            benchmark::DoNotOptimize(sift_even(in.data() + at, n, out, odd));
            odd ^= (n & 1) != 0;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The same kernel on one block that stays in the cache: the kernel's own speed.
void sift_cached_block(benchmark::State &state, const char *kind)
{
    const std::vector<unsigned char> &in = bench_input(kind);
    static unsigned char out[io_block_size];
    for (auto _ : state) {
        benchmark::DoNotOptimize(sift_even(in.data(), io_block_size, out, false));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(io_block_size));
}

}  // namespace

BENCH_EVERY_INPUT(sift);
BENCHMARK_CAPTURE(sift_cached_block, random, "random");

BENCHMARK_MAIN();
