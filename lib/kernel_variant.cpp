#include "kernel_variant.h"

bool isa_runs_here(Isa isa)
{
    switch (isa) {
    case Isa::portable:
        return true;
#if KERNEL_X86
    case Isa::sse2:
        return true;  // part of x86-64 itself
    case Isa::avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2");
#else
    case Isa::sse2:
    case Isa::avx2:
        return false;
#endif
    }
    return false;
}
