/*
 * Runs the sift kernel chosen for this processor; the variant list, the reported set and the call
 * share one compile-time table, so they agree.
 */
#include "sift.h"

#include "isa/sift_paths.h"

namespace {

constexpr std::array sift_isas = KERNEL_PATHS_LIST(SiftFn, sift);

}  // namespace

std::span<const KernelVariant<SiftFn>> sift_variants()
{
    return variants_of<sift_isas>();
}

Isa sift_even_isa()
{
    return paths_here<sift_isas>().isa;
}

size_t sift_even(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    return paths_here<sift_isas>().path(in, n, out, first_odd);
}
