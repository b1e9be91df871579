// The instruction sets the kernels are built for: the one list that the Isa enum, the
// sets' names, their variants' names, each set's compile-time target and its run-time
// check all come from.
//
// A set's line: KERNEL_TARGET_<name>, the features its code is compiled for, as the
// compiler's target attribute spells them ("" for code that needs nothing past the
// architecture), and its entry X(name, where) in KERNEL_ISAS, in the order of
// preference (a later set is faster where it runs). `where` is KERNEL_ANYWHERE or
// KERNEL_ON_X86: the builds that carry the set. A set runs on a processor that reports
// every feature of its target (isa_runs_here), so the check and the target cannot
// disagree; a feature the check does not know stops the build (kernel_variant.cpp).
//
// Adding an instruction set (AVX-512, say; kernel/README.md has the details):
//   1. here, its KERNEL_TARGET_ line and its entry in KERNEL_ISAS;
//   2. its own sources, rle/isa/<name>.cpp and filter/isa/<name>.cpp, each defining its
//      kernels' paths records, with code only under `#if` of its `where`.
// The build finds those sources by the names here (kernel/CMakeLists.txt reads the
// KERNEL_TARGET_ lines), and the dispatchers, the variant tables, the tests, fuzzers
// and benchmarks and the baseline code check (tests/baseline_cpu) pick the set up too.
#pragma once

// The x86-64 sets are built for x86-64 with g++ or clang, unless the build asks for the
// portable code alone (what every other architecture gets), so that it can be tested
// here too. This is the one switch: every set's source is compiled in every build and
// holds code only where its set is built.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&                            \
    !defined(KERNEL_PORTABLE_ONLY)
#define KERNEL_X86 1
#define KERNEL_ON_X86(...) __VA_ARGS__
#else
#define KERNEL_X86 0
#define KERNEL_ON_X86(...)
#endif
#define KERNEL_ANYWHERE(...) __VA_ARGS__

#define KERNEL_TARGET_portable ""
#define KERNEL_TARGET_sse2 "sse2"
#define KERNEL_TARGET_avx2 "avx2,bmi,bmi2,lzcnt,popcnt"

// X(name, where, args...) for each set; args are handed on to X as they are.
#define KERNEL_ISAS(X, ...)                                                                        \
    X(portable, KERNEL_ANYWHERE, __VA_ARGS__)                                                      \
    X(sse2, KERNEL_ON_X86, __VA_ARGS__)                                                            \
    X(avx2, KERNEL_ON_X86, __VA_ARGS__)
