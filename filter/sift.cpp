#include "sift.h"

#include "sift_variants.h"

namespace {

constexpr KernelVariant<SiftFn> variants[] = {
    {"portable", Isa::portable, sift_portable},
#if KERNEL_X86
    {"sse2", Isa::sse2, sift_sse2},
    {"avx2", Isa::avx2, sift_avx2},
#endif
};

SiftFn *best_here()
{
    SiftFn *best = sift_portable;
    for (const auto &v : variants)
        if (isa_runs_here(v.isa))
            best = v.run;
    return best;
}

}  // namespace

std::span<const KernelVariant<SiftFn>> sift_variants()
{
    return variants;
}

size_t sift_even(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    static SiftFn *const run = best_here();
    return run(in, n, out, first_odd);
}
