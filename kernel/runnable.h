// The variants of a kernel's table that this processor runs: what the tests, fuzzers and
// benchmarks walk, each variant whatever the entry point would pick.
#pragma once

#include "kernel_variant.h"

#include <span>
#include <vector>

template <class Fn>
std::vector<KernelVariant<Fn>> runnable_variants(std::span<const KernelVariant<Fn>> table)
{
    std::vector<KernelVariant<Fn>> here;
    for (const KernelVariant<Fn> &v : table)
        if (isa_runs_here(v.isa))
            here.push_back(v);
    return here;
}

// The same, then the kernel's entry point as a row named "entry", with the instruction
// set it picked.
template <class Fn>
std::vector<KernelVariant<Fn>> runnable_variants_and_entry(std::span<const KernelVariant<Fn>> table,
                                                           Fn *entry, Isa entry_isa)
{
    std::vector<KernelVariant<Fn>> here = runnable_variants(table);
    here.push_back({"entry", entry_isa, entry});
    return here;
}
