#include "unpack.h"

#include "unpack_isa.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {
#define UNPACK_ISA_PORTABLE
#include "unpack_loops.h"

constexpr KernelVariant<UnpackFn> variants[] = {
    {"portable/sparse", Isa::portable, unpack_portable_sparse},
    {"portable/dense", Isa::portable, unpack_portable_dense},
#if KERNEL_X86
    {"sse2/sparse", Isa::sse2, unpack_sse2_sparse},
    {"sse2/dense", Isa::sse2, unpack_sse2_dense},
    {"avx2/sparse", Isa::avx2, unpack_avx2_sparse},
    {"avx2/dense", Isa::avx2, unpack_avx2_dense},
#endif
};

UnpackFn *best_here()
{
#if KERNEL_X86
    if (isa_runs_here(Isa::avx2))
        return unpack_avx2_sampled;
    return unpack_sse2_sampled;
#else
    return unpack_portable_sampled;
#endif
}

}  // namespace

UnpackStep unpack_portable_sparse(UnpackState &st, const unsigned char *in, size_t n,
                                  unsigned char *out, size_t cap)
{
    return unpack_with<Path::sparse>(st, in, n, out, cap);
}

UnpackStep unpack_portable_dense(UnpackState &st, const unsigned char *in, size_t n,
                                 unsigned char *out, size_t cap)
{
    return unpack_with<Path::dense>(st, in, n, out, cap);
}

UnpackStep unpack_portable_sampled(UnpackState &st, const unsigned char *in, size_t n,
                                   unsigned char *out, size_t cap)
{
    return unpack_with<Path::sampled>(st, in, n, out, cap);
}

UnpackStep unpack_block(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                        size_t cap)
{
    static UnpackFn *const run = best_here();
    return run(st, in, n, out, cap);
}

bool unpack_pending(const UnpackState &st)
{
    return st.phase == UnpackState::emitting;
}

bool unpack_truncated(const UnpackState &st)
{
    return st.phase == UnpackState::run_byte || st.phase == UnpackState::count_byte ||
           st.phase == UnpackState::long_count;
}

std::span<const KernelVariant<UnpackFn>> unpack_variants()
{
    return variants;
}
