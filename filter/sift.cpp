#include "sift.h"

#include "sift_paths.h"

namespace {

constexpr std::array sift_isas = {
    &sift_paths_portable,
#if KERNEL_X86
    &sift_paths_sse2,
    &sift_paths_avx2,
#endif
};

const IsaPaths<SiftFn> &paths_here()
{
    static const IsaPaths<SiftFn> &paths = best_runnable(sift_isas);
    return paths;
}

}  // namespace

std::span<const KernelVariant<SiftFn>> sift_variants()
{
    // Made at the first call, so that a caller's static initializer finds it complete.
    static const auto table = make_variants(sift_isas);
    return table.view();
}

Isa sift_even_isa()
{
    return paths_here().isa;
}

size_t sift_even(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    return paths_here().sparse(in, n, out, first_odd);
}
