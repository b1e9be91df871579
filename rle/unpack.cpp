#include "unpack.h"

#include "rle_paths.h"

namespace {

constexpr std::array unpack_isas = {
    &unpack_paths_portable,
#if KERNEL_X86
    &unpack_paths_sse2,
    &unpack_paths_avx2,
#endif
};

const IsaPaths<UnpackFn> &paths_here()
{
    static const IsaPaths<UnpackFn> &paths = best_runnable(unpack_isas);
    return paths;
}

// The dense path pays once a block holds at least one escape byte per 16 bytes.
constexpr size_t dense_bytes_per_escape = 16;

bool looks_dense(const IsaPaths<UnpackFn> &paths, const unsigned char *in, size_t n)
{
    MarkSample s = sample_marks(paths.count_marks, in, n);
    return s.marks * dense_bytes_per_escape >= s.bytes;
}

}  // namespace

std::span<const KernelVariant<UnpackFn>> unpack_variants()
{
    // Made at the first call, so that a caller's static initializer finds it complete.
    static const auto table = make_variants(unpack_isas);
    return table.view();
}

Isa unpack_block_isa()
{
    return paths_here().isa;
}

UnpackStep unpack_block(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                        size_t cap)
{
    const IsaPaths<UnpackFn> &paths = paths_here();
    return (looks_dense(paths, in, n) ? paths.dense : paths.sparse)(st, in, n, out, cap);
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
