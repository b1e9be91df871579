// The code of an instruction set beyond the baseline is compiled inside a region that
// gives each function defined there the set's target (KERNEL_TARGET_<name> in
// isa_registry.h), instead of building the whole source with the instruction set's
// flags. With per-file flags, an inline function of a library header that the source
// instantiates (std::popcount, say, in an unoptimised build) is emitted out of line with
// the wider instructions, and the linker may keep that copy for every caller, baseline
// ones too. Here, headers are included before the region opens, so whatever they define
// keeps the baseline target, and what the region defines sits in an anonymous namespace,
// where no other object can share it.
//
//   KERNEL_REGION_BEGIN(avx2)  ...  KERNEL_REGION_END
#pragma once

#include "isa_registry.h"

#define KERNEL_PRAGMA_(...) _Pragma(#__VA_ARGS__)
#define KERNEL_PRAGMA(...) KERNEL_PRAGMA_(__VA_ARGS__)

#if defined(__clang__)
#define KERNEL_REGION_BEGIN(name)                                                                  \
    KERNEL_PRAGMA(                                                                                 \
        clang attribute push(__attribute__((target(KERNEL_TARGET_##name))), apply_to = function))
#define KERNEL_REGION_END _Pragma("clang attribute pop")
#elif defined(__GNUC__)
#define KERNEL_REGION_BEGIN(name)                                                                  \
    _Pragma("GCC push_options") KERNEL_PRAGMA(GCC target(KERNEL_TARGET_##name))
#define KERNEL_REGION_END _Pragma("GCC pop_options")
#endif
