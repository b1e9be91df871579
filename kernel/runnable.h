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
