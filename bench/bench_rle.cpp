// Throughput of the packing kernels over the benchmark inputs, a block at a time as
// rlepack and rlexpand call them; both count bytes of the plain input.
#include "bench_input.h"
#include "pack.h"
#include "unpack.h"

namespace {

std::vector<unsigned char> packed(const std::vector<unsigned char> &in)
{
    std::vector<unsigned char> out(pack_bound(in.size()));
    PackState st;
    size_t size = pack_block(st, in.data(), in.size(), out.data());
    size += pack_finish(st, out.data() + size);
    out.resize(size);
    return out;
}

void pack(benchmark::State &state, const char *kind)
{
    const std::vector<unsigned char> &in = bench_input(kind);
    static unsigned char out[pack_bound(io_block_size)];
    size_t out_size = 0;
    for (auto _ : state) {
        PackState st;
        out_size = 0;
        for (size_t at = 0; at < in.size(); at += io_block_size) {
            size_t n = std::min(io_block_size, in.size() - at);
            out_size += pack_block(st, in.data() + at, n, out);
        }
        out_size += pack_finish(st, out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["packed/plain"] = double(out_size) / double(in.size());
}

// Unpacks the packed input through `run` a block at a time, as rlexpand does.
void unpack_through(benchmark::State &state, UnpackFn *run, const char *kind)
{
    const std::vector<unsigned char> &plain = bench_input(kind);
    std::vector<unsigned char> in = packed(plain);
    static unsigned char out[io_block_size];
    size_t produced = 0;
    for (auto _ : state) {
        UnpackState st;
        produced = 0;
        for (size_t at = 0; at < in.size(); at += io_block_size) {
            size_t n = std::min(io_block_size, in.size() - at);
            size_t used = 0;
            do {
                UnpackStep step = run(st, in.data() + at + used, n - used, out, sizeof out);
                if (step.consumed == 0 && step.produced == 0) {
                    state.SkipWithError("unpacking made no progress");
                    return;
                }
                used += step.consumed;
                produced += step.produced;
            } while (used < n || unpack_pending(st));
        }
        benchmark::ClobberMemory();
    }
    if (produced != plain.size())
        state.SkipWithError("unpacking did not give back the input's length");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}

void unpack(benchmark::State &state, const char *kind)
{
    unpack_through(state, unpack_block, kind);
}

// Each variant that runs here, whatever the entry point would pick: unpack_variant/NAME/KIND.
void register_unpack_variants()
{
    for (const KernelVariant<UnpackFn> &v : unpack_variants()) {
        if (!isa_runs_here(v.isa))
            continue;
        for (const char *kind : input_kinds) {
            std::string name = std::string("unpack_variant/") + v.name + "/" + kind;
            benchmark::RegisterBenchmark(name.c_str(), [run = v.run, kind](benchmark::State &s) {
                unpack_through(s, run, kind);
            });
        }
    }
}

}  // namespace

BENCH_EVERY_INPUT(pack);
BENCH_EVERY_INPUT(unpack);
BENCHMARK_CAPTURE(unpack, runny, "runny");

int main(int argc, char **argv)
{
    register_unpack_variants();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
