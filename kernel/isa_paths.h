// How a kernel is put together from its instruction sets: each instruction set's source
// exports one IsaPaths record, the kernel lists those records from the portable one up,
// and the functions here make the kernel's variant table from that list, pick the paths
// its entry point runs on this processor, and take the sample by which the entry point
// chooses a path for a block.
#pragma once

#include "kernel_variant.h"

#include <array>
#include <cstddef>
#include <span>

// What a kernel's path sample counts among p[0, n): run ends for the packer, zero bytes
// (escapes, mostly) for the unpacker.
using MarkCount = size_t(const unsigned char *p, size_t n);

// One instruction set's paths of a kernel. A kernel with two paths has a sparse and a
// dense one, and the count by which its entry point chooses between them for a block;
// a kernel with one path has only `sparse`.
template <class Fn>
struct IsaPaths {
    Isa isa;
    Fn *sparse;
    Fn *dense = nullptr;
    MarkCount *count_marks = nullptr;
};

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

namespace kernel_detail {
const char *path_name(Isa isa, bool one_path, bool dense);
}

template <class Fn, size_t N>
VariantTable<Fn, N> make_variants(const std::array<const IsaPaths<Fn> *, N> &isas)
{
    VariantTable<Fn, N> table;
    for (const IsaPaths<Fn> *p : isas) {
        bool one_path = p->dense == nullptr;
        table.rows[table.size++] = {kernel_detail::path_name(p->isa, one_path, false), p->isa,
                                    p->sparse};
        if (!one_path)
            table.rows[table.size++] = {kernel_detail::path_name(p->isa, false, true), p->isa,
                                        p->dense};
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

// The marks in a sample of a block, and the sample's size in bytes and in pieces.
struct MarkSample {
    size_t marks;
    size_t bytes;
    size_t pieces;
};

// The sample is all of a block up to 4 KiB, and of a larger block four pieces of 1 KiB
// spread over it, so that a block which starts with a stretch unlike the rest (the
// padding of a tar member) is not misjudged.
inline MarkSample sample_marks(MarkCount *count, const unsigned char *in, size_t n)
{
    constexpr size_t piece = 1024, pieces = 4;
    if (n <= piece * pieces)
        return {count(in, n), n, 1};
    size_t marks = 0;
    for (size_t k = 0; k < pieces; ++k)
        marks += count(in + (n - piece) / (pieces - 1) * k, piece);
    return {marks, piece * pieces, pieces};
}
