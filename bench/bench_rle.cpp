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

// Packs the input a block at a time with fn, as rlepack does.
void pack_with(benchmark::State &state, const char *kind, PackFn *fn)
{
    const std::vector<unsigned char> &in = bench_input(kind);
    static unsigned char out[pack_bound(io_block_size)];
    size_t out_size = 0;
    for (auto _ : state) {
        PackState st;
        out_size = 0;
        for (size_t at = 0; at < in.size(); at += io_block_size) {
            size_t n = std::min(io_block_size, in.size() - at);
            out_size += fn(st, in.data() + at, n, out);
        }
        out_size += pack_finish(st, out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["packed/plain"] = double(out_size) / double(in.size());
}

void pack(benchmark::State &state, const char *kind)
{
    pack_with(state, kind, pack_block);
}

// Every variant this processor runs, on every input, whatever pack_block would pick:
// pack/VARIANT/KIND, such as pack/avx2/dense/image.
[[maybe_unused]] const bool pack_variants_registered = [] {
    for (const KernelVariant<PackFn> &v : pack_variants()) {
        if (!isa_runs_here(v.isa))
            continue;
        for (const char *kind : {"text", "runny", "image", "random", "zeros"}) {
            std::string name = std::string("pack/") + v.name + "/" + kind;
            benchmark::RegisterBenchmark(name.c_str(), pack_with, kind, v.run);
        }
    }
    return true;
}();

void unpack(benchmark::State &state, const char *kind)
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
            for (size_t used = 0; used < n;) {
                UnpackStep step = unpack_block(st, in.data() + at + used, n - used, out, sizeof out);
                if (step.consumed == 0 && step.produced == 0) {
                    state.SkipWithError("unpack_block made no progress");
                    return;
                }
                used += step.consumed;
                produced += step.produced;
            }
        }
        // A run still being put out when the input ends needs more calls with no input.
        for (;;) {
            UnpackStep step = unpack_block(st, in.data(), 0, out, sizeof out);
            if (step.produced == 0)
                break;
            produced += step.produced;
        }
        benchmark::ClobberMemory();
    }
    if (produced != plain.size())
        state.SkipWithError("unpacking did not give back the input's length");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}

}  // namespace

BENCH_EVERY_INPUT(pack);
BENCHMARK_CAPTURE(pack, runny, "runny");
BENCH_EVERY_INPUT(unpack);

BENCHMARK_MAIN();
