// Kernels come in variants: the portable code that every target builds, and on x86-64
// builds of the same loops for each instruction set of the registry (isa_registry.h).
// Each program calls one entry point, which picks the variant for this processor (and,
// where a kernel has them, the path for the block's data); the tests, fuzzers and
// benchmarks walk the table of variants, so every one of them runs, whatever the entry
// point would pick.
#pragma once

#include "isa_registry.h"

#include <cstddef>
#include <iterator>
#include <string_view>

#define KERNEL_ISA_ENUMERATOR_(name, where, ...) name,
// In the order of preference: a later one is faster where it runs.
enum class Isa { KERNEL_ISAS(KERNEL_ISA_ENUMERATOR_) };
#undef KERNEL_ISA_ENUMERATOR_

#define KERNEL_ISA_ONE_(name, where, ...) 1,
namespace kernel_detail {
inline constexpr int isa_ones[] = {KERNEL_ISAS(KERNEL_ISA_ONE_)};
}
#undef KERNEL_ISA_ONE_
inline constexpr size_t isa_count = std::size(kernel_detail::isa_ones);

// A set's names and target, from its line in the registry.
struct IsaInfo {
    const char *name;    // "avx2"
    const char *sparse;  // "avx2/sparse", the variant names of a kernel with two paths
    const char *dense;   // "avx2/dense"
    const char *target;  // "avx2,bmi,bmi2,lzcnt,popcnt"
    bool built;          // this build carries the set's code
};

const IsaInfo &isa_info(Isa isa);

inline const char *isa_name(Isa isa)
{
    return isa_info(isa).name;
}

// True when this build carries isa and has_feature holds for every feature of its
// target ("avx2", "popcnt", ...).
bool isa_runs_with(Isa isa, bool (*has_feature)(std::string_view feature));

// True when this processor reports the feature, by cpuid (and, for the vector
// registers, the state the system saves); false for a feature this check does not know.
bool cpu_has(std::string_view feature);

// isa_runs_with(isa, cpu_has): this processor runs the code built for isa.
bool isa_runs_here(Isa isa);

// One row of a kernel's table: Fn is the kernel's function type.
template <class Fn>
struct KernelVariant {
    const char *name;  // "avx2/dense", "sse2": names tests and benchmark rows
    Isa isa;
    Fn *run;
};

// Checks a kernel's preconditions (room in the output, bounds of the carried state) in
// the debug, sanitizer and fuzzing builds; compiled out of release builds, where the hot
// loops cannot afford it.
#if !defined(NDEBUG) || defined(KERNEL_CHECKS)
#include <cstdio>
#include <cstdlib>
#define KERNEL_ASSERT(cond)                                                                        \
    ((cond) ? (void)0                                                                              \
            : (fprintf(stderr, "%s:%d: kernel precondition failed: %s\n", __FILE_NAME__, __LINE__, \
                       #cond),                                                                     \
               abort()))
#else
#define KERNEL_ASSERT(cond) ((void)0)
#endif
