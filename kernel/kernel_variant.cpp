#include "kernel_variant.h"
#include "isa_paths.h"

const char *isa_name(Isa isa)
{
    switch (isa) {
    case Isa::portable:
        return "portable";
    case Isa::sse2:
        return "sse2";
    case Isa::avx2:
        return "avx2";
    }
    return "?";
}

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
    return false;
}

namespace kernel_detail {

const char *path_name(Isa isa, bool one_path, bool dense)
{
    static const char *const names[3][3] = {
        {"portable", "portable/sparse", "portable/dense"},
        {"sse2", "sse2/sparse", "sse2/dense"},
        {"avx2", "avx2/sparse", "avx2/dense"},
    };
    return names[(int)isa][one_path ? 0 : dense ? 2 : 1];
}

}  // namespace kernel_detail
