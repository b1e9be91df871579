// How a kernel is put together from its instruction sets, and how its entry point
// dispatches: each set's source defines one IsaPaths record of the kernel, named
// <kernel>_paths_<set> (KERNEL_DECLARE_PATHS declares them all, KERNEL_PATHS_LIST lists
// those this build carries, from the portable one up), and the functions here make the
// kernel's variant table from that list, pick once the record the entry point runs on
// this processor, and choose a path for each block by a sample of its density.
#pragma once

#include "kernel_variant.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <pthread.h>
#include <span>
#include <type_traits>

// Counts among p[0, n) what makes a block dense for a kernel with two paths: run ends
// for the packer, zero bytes (escapes, mostly) for the unpacker.
using DensityCount = size_t(const unsigned char *p, size_t n);

// One instruction set's paths of a kernel. A kernel with one path has only `path`; one
// with two has there its path for sparse blocks, the one for dense blocks in
// dense_path, and the count by which its entry point chooses between them.
template <class Fn>
struct IsaPaths {
    Isa isa;
    Fn *path;
    Fn *dense_path = nullptr;
    DensityCount *density_count = nullptr;
};

#define KERNEL_PATHS_DECLARATION_(name, where, Fn, kernel)                                         \
    where(extern const IsaPaths<Fn> kernel##_paths_##name;)
#define KERNEL_PATHS_ENTRY_(name, where, Fn, kernel) where(&kernel##_paths_##name, )

// Declares each built set's record of a kernel with function type Fn: for kernel pack,
// pack_paths_portable, pack_paths_sse2, ...
#define KERNEL_DECLARE_PATHS(Fn, kernel) KERNEL_ISAS(KERNEL_PATHS_DECLARATION_, Fn, kernel)
// Those records as an array's initializer, from the portable one up.
#define KERNEL_PATHS_LIST(Fn, kernel)                                                              \
    {                                                                                              \
        KERNEL_ISAS(KERNEL_PATHS_ENTRY_, Fn, kernel)                                               \
    }

// A kernel's variant table: each path of each instruction set, named "isa/path", or
// "isa" for a kernel with one path.
template <class Fn, size_t N>
struct VariantTable {
    std::array<KernelVariant<Fn>, 2 * N> rows{};
    size_t size = 0;

    std::span<const KernelVariant<Fn>> view() const
    {
        return {rows.data(), size};
    }
};

template <class Fn, size_t N>
VariantTable<Fn, N> make_variants(const std::array<const IsaPaths<Fn> *, N> &isas)
{
    VariantTable<Fn, N> table;
    for (const IsaPaths<Fn> *p : isas) {
        const IsaInfo &info = isa_info(p->isa);
        if (p->dense_path == nullptr) {
            table.rows[table.size++] = {info.name, p->isa, p->path};
        } else {
            table.rows[table.size++] = {info.sparse, p->isa, p->path};
            table.rows[table.size++] = {info.dense, p->isa, p->dense_path};
        }
    }
    return table;
}

// The paths of the last instruction set in the list that this processor runs.
template <class Fn, size_t N>
const IsaPaths<Fn> &best_runnable(const std::array<const IsaPaths<Fn> *, N> &isas)
{
    const IsaPaths<Fn> *best = isas[0];
    for (const IsaPaths<Fn> *p : isas)
        if (isa_runs_here(p->isa))
            best = p;
    return *best;
}

// The entry point's paths, chosen at the first call. isas is a kernel's
// KERNEL_PATHS_LIST, a constexpr array of static storage. Threads that make the first
// calls together each choose and store the same record, a constant, so a relaxed load
// finds it whole: the choice needs no guarded static, and so no C++ runtime library.
template <const auto &isas>
const auto &paths_here()
{
    using Paths = std::remove_pointer_t<typename std::remove_cvref_t<decltype(isas)>::value_type>;
    static constinit std::atomic<const Paths *> chosen{nullptr};
    const Paths *paths = chosen.load(std::memory_order_relaxed);
    if (paths == nullptr) {
        paths = &best_runnable(isas);
        chosen.store(paths, std::memory_order_relaxed);
    }
    return *paths;
}

// The kernel's variant table, made at the first call, so that a caller's static
// initializer finds it complete; pthread_once, from the C library, makes it once.
template <const auto &isas>
auto variants_of()
{
    static constinit decltype(make_variants(isas)) table{};
    static constinit pthread_once_t made = PTHREAD_ONCE_INIT;
    pthread_once(&made, [] { table = make_variants(isas); });
    return table.view();
}

// What a block's sample holds: the density count over `bytes` bytes of it, taken in
// `pieces` pieces.
struct DensitySample {
    size_t count;
    size_t bytes;
    size_t pieces;
};

// The sample is all of a block up to 4 KiB, and of a larger block four pieces of 1 KiB
// spread over it, so that a block which starts with a stretch unlike the rest (the
// padding of a tar member) is not misjudged.
inline DensitySample sample_density(DensityCount *count, const unsigned char *in, size_t n)
{
    constexpr size_t piece = 1024, pieces = 4;
    if (n <= piece * pieces)
        return {count(in, n), n, 1};
    size_t total = 0;
    for (size_t k = 0; k < pieces; ++k)
        total += count(in + (n - piece) / (pieces - 1) * k, piece);
    return {total, piece * pieces, pieces};
}

// The path of paths for the block in[0, n): the dense one when looks_dense says so of
// the block's sample.
template <class Fn, class LooksDense>
Fn *block_path(const IsaPaths<Fn> &paths, LooksDense looks_dense, const unsigned char *in, size_t n)
{
    return looks_dense(sample_density(paths.density_count, in, n)) ? paths.dense_path : paths.path;
}
