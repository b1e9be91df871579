// Kernels come in variants: the portable code that every target builds, and on x86-64
// builds of the same loops for SSE2 and for AVX2. Each program calls one entry point,
// which picks the variant for this processor (and, where a kernel has them, the path
// for the block's data); the tests, fuzzers and benchmarks walk the table of variants,
// so every one of them runs, whatever the entry point would pick.
#pragma once

#include <cstddef>

// x86-64 builds carry the SSE2 and AVX2 variants, unless the build asks for the portable
// code alone (what every other architecture gets), so that it can be tested here too.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&                            \
    !defined(KERNEL_PORTABLE_ONLY)
#define KERNEL_X86 1
#else
#define KERNEL_X86 0
#endif

// In the order of preference: a later one is faster where it runs.
enum class Isa { portable, sse2, avx2 };

// "portable", "sse2" or "avx2".
const char *isa_name(Isa isa);

// True when this processor runs code built for isa (AVX2 also needs BMI1 and BMI2).
bool isa_runs_here(Isa isa);

// One row of a kernel's table: Fn is the kernel's function type.
template <class Fn>
struct KernelVariant {
    const char *name;  // such as "avx2/dense": names tests and benchmark rows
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
