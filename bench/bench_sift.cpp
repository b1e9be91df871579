// Throughput of every sift variant this processor runs, over the benchmark inputs, a
// block at a time as evensift calls it (into a second buffer, so the input stays the
// same from one pass to the next), and on one block that stays in the cache.
#include "bench_input.h"
#include "runnable.h"
#include "sift.h"

#include <string>

namespace {

void sift(benchmark::State &state, SiftFn *run, const char *kind)
{
    const std::vector<unsigned char> &in = bench_input(kind);
    static unsigned char out[io_block_size];
    for (auto _ : state) {
        bool odd = false;
        for (size_t at = 0; at < in.size(); at += io_block_size) {
            size_t n = std::min(io_block_size, in.size() - at);
            benchmark::DoNotOptimize(run(in.data() + at, n, out, odd));
            odd ^= (n & 1) != 0;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The kernel's own speed, with its input and output in the cache.
void sift_cached_block(benchmark::State &state, SiftFn *run)
{
    const std::vector<unsigned char> &in = bench_input("random");
    static unsigned char out[io_block_size];
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(in.data(), io_block_size, out, false));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(io_block_size));
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (const KernelVariant<SiftFn> &v : runnable_variants(sift_variants())) {
        std::string name = std::string("sift/") + v.name;
        for (const char *kind : input_kinds)
            benchmark::RegisterBenchmark((name + "/" + kind).c_str(), sift, v.run, kind);
        benchmark::RegisterBenchmark((name + "/cached_block").c_str(), sift_cached_block, v.run);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
