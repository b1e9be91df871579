#include "unpack.h"

#include "unpack_isa.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {
#define UNPACK_ISA_PORTABLE
#include "unpack_loops.h"

const UnpackPaths &paths_for_this_processor()
{
#if KERNEL_X86
    if (isa_runs_here(Isa::avx2))
        return unpack_paths_avx2;
    return unpack_paths_sse2;
#else
    return unpack_paths_portable;
#endif
}

}  // namespace

const UnpackPaths unpack_paths_portable = {unpack_with<Path::sparse>, unpack_with<Path::dense>,
                                           unpack_with<Path::sampled>};

UnpackStep unpack_block(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                        size_t cap)
{
    static UnpackFn *const run = paths_for_this_processor().sampled;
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
    // Made at the first call, so that a caller's static initializer finds it complete.
    static const KernelVariant<UnpackFn> variants[] = {
        {"portable/sparse", Isa::portable, unpack_paths_portable.sparse},
        {"portable/dense", Isa::portable, unpack_paths_portable.dense},
#if KERNEL_X86
        {"sse2/sparse", Isa::sse2, unpack_paths_sse2.sparse},
        {"sse2/dense", Isa::sse2, unpack_paths_sse2.dense},
        {"avx2/sparse", Isa::avx2, unpack_paths_avx2.sparse},
        {"avx2/dense", Isa::avx2, unpack_paths_avx2.dense},
#endif
    };
    return variants;
}
