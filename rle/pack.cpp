#include "pack.h"

#include "rle_paths.h"

namespace {

constexpr std::array pack_isas = {
    &pack_paths_portable,
#if KERNEL_X86
    &pack_paths_sse2,
    &pack_paths_avx2,
#endif
};

const IsaPaths<PackFn> &paths_here()
{
    static const IsaPaths<PackFn> &paths = best_runnable(pack_isas);
    return paths;
}

// The dense path pays once runs are 8 bytes long on average; a piece of the sample with
// m run ends holds m + 1 runs.
constexpr size_t dense_mean_run = 8;

bool looks_dense(const IsaPaths<PackFn> &paths, const unsigned char *in, size_t n)
{
    MarkSample s = sample_marks(paths.count_marks, in, n);
    return s.bytes >= dense_mean_run * (s.marks + s.pieces);
}

}  // namespace

std::span<const KernelVariant<PackFn>> pack_variants()
{
    // Made at the first call, so that a caller's static initializer finds it complete.
    static const auto table = make_variants(pack_isas);
    return table.view();
}

Isa pack_block_isa()
{
    return paths_here().isa;
}

size_t pack_block(PackState &st, const unsigned char *in, size_t n, unsigned char *out)
{
    const IsaPaths<PackFn> &paths = paths_here();
    return (looks_dense(paths, in, n) ? paths.dense : paths.sparse)(st, in, n, out);
}

size_t pack_finish(PackState &st, unsigned char *out)
{
    KERNEL_ASSERT(st.length <= longest_item_run);
    size_t o = encapsular(st.byte, (uint32_t)st.length, out);
    st = PackState{};
    return o;
}
