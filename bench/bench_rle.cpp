// Throughput of the packing kernels over the benchmark inputs, a block at a time as
// rlepack and rlexpand call them; both count bytes of the plain input. pack/KIND and
// unpack/KIND go through the entry points, which pick a variant and a path per block;
// pack/VARIANT/KIND and unpack/VARIANT/KIND run each variant this processor runs,
// whatever the entry point would pick.
#include "bench_input.h"
#include "pack.h"
#include "runnable.h"
#include "unpack.h"

#include <string>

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

// Packs the input a block at a time through `run`, as rlepack does.
void pack_through(benchmark::State &state, PackFn *run, const char *kind)
{
    const std::vector<unsigned char> &in = bench_input(kind);
    static unsigned char out[pack_bound(io_block_size)];
    auto pass = [&] {
        PackState st;
        size_t size = 0;
        for (size_t at = 0; at < in.size(); at += io_block_size) {
            size_t n = std::min(io_block_size, in.size() - at);
            size += run(st, in.data() + at, n, out);
        }
        return size + pack_finish(st, out);
    };
    // One pass untimed, so that the first benchmark does not pay for faulting in the
    // output buffer and warming the caches for all the others.
    size_t out_size = pass();
    for (auto _ : state) {
        out_size = pass();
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
    // The bytes put out, or none when the kernel stopped making progress.
    auto pass = [&]() -> size_t {
        UnpackState st;
        size_t produced = 0;
        for (size_t at = 0; at < in.size(); at += io_block_size) {
            size_t n = std::min(io_block_size, in.size() - at);
            size_t used = 0;
            do {
                UnpackStep step = run(st, in.data() + at + used, n - used, out, sizeof out);
                if (step.consumed == 0 && step.produced == 0)
                    return 0;
                used += step.consumed;
                produced += step.produced;
            } while (used < n || unpack_pending(st));
        }
        return produced;
    };
    size_t produced = pass();  // untimed, as for packing
    for (auto _ : state) {
        produced = pass();
        benchmark::ClobberMemory();
    }
    if (produced != plain.size())
        state.SkipWithError("unpacking stalled or did not give back the input's length");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}

// NAME/KIND for the entry point, then NAME/VARIANT/KIND for each variant that runs here.
template <class Fn>
void register_kernel(const std::string &name, Fn *entry,
                     std::span<const KernelVariant<Fn>> variants,
                     void (*through)(benchmark::State &, Fn *, const char *))
{
    for (const char *kind : input_kinds)
        benchmark::RegisterBenchmark((name + "/" + kind).c_str(), through, entry, kind);
    for (const KernelVariant<Fn> &v : runnable_variants(variants)) {
        for (const char *kind : input_kinds)
            benchmark::RegisterBenchmark((name + "/" + v.name + "/" + kind).c_str(), through, v.run,
                                         kind);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    register_kernel<PackFn>("pack", pack_block, pack_variants(), pack_through);
    register_kernel<UnpackFn>("unpack", unpack_block, unpack_variants(), unpack_through);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
