// The code of an instruction set beyond the baseline is compiled inside a region that
// gives each function defined there that target, instead of building the whole source
// with the instruction set's flags. With per-file flags, an inline function of a library
// header that the source instantiates (std::popcount, say, in an unoptimised build) is
// emitted out of line with the wider instructions, and the linker may keep that copy for
// every caller, baseline ones too. Here, headers are included before the region opens, so
// whatever they define keeps the baseline target, and what the region defines sits in an
// anonymous namespace, where no other object can share it.
#pragma once

// _Pragma takes one string literal, which clang-format would split.
// clang-format off
#if defined(__clang__)
#define KERNEL_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2,lzcnt,popcnt\"))), apply_to = function)")
#define KERNEL_AVX2_END _Pragma("clang attribute pop")
#elif defined(__GNUC__)
#define KERNEL_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2,lzcnt,popcnt\")")
#define KERNEL_AVX2_END _Pragma("GCC pop_options")
#endif
// clang-format on
