/*
 * Only avx2 on x86-64 builds is asked of the processor; the other answers are fixed at build time.
 */
#include "kernel_variant.h"

bool isa_runs_here(Isa isa)
{
    switch (isa) {
#if KERNEL_X86
    case Isa::portable:
    case Isa::sse2:  // part of x86-64 itself
        return true;
    case Isa::avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2");
#else
    case Isa::portable:
        return true;
    case Isa::sse2:
    case Isa::avx2:
        return false;
#endif
    }
    // Reached only by a value outside the enumerators.
    return false;
}
