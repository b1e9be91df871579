#include "pack.h"

#include "pack_kernels.h"

#include <algorithm>

size_t encapsular(unsigned char c, uint32_t n, unsigned char *out)
{
    if (n == 0)
        return 0;  // the empty run, including the packer's starting one
    if (n > 2 || c == 0) {
        out[0] = 0;
        out[1] = c;
        if (n <= 255) {
            out[2] = (unsigned char)n;
            return 3;
        }
        out[2] = 0;
        out[3] = (unsigned char)n;
        out[4] = (unsigned char)(n >> 8);
        out[5] = (unsigned char)(n >> 16);
        out[6] = (unsigned char)(n >> 24);
        return 7;
    }
    for (uint32_t k = 0; k < n; ++k)
        out[k] = c;
    return n;
}

namespace {

const PackPaths &paths_for_this_processor()
{
#if KERNEL_X86
    if (isa_runs_here(Isa::avx2))
        return pack_paths_avx2;
    return pack_paths_sse2;
#else
    return pack_paths_portable;
#endif
}

// The dense path pays once runs are 8 bytes long on average. A sample of 4 KiB tells,
// taken in four pieces spread over the block, so that a block which starts with a
// stretch unlike the rest (the padding of a tar member) is not misjudged.
constexpr size_t sample_piece = 1024;
constexpr size_t sample_pieces = 4;
constexpr size_t dense_mean_run = 8;

bool looks_dense(const PackPaths &paths, const unsigned char *in, size_t n)
{
    if (n <= sample_piece * sample_pieces)
        return n >= dense_mean_run * (paths.count_run_ends(in, n) + 1);
    size_t ends = 0;
    for (size_t k = 0; k < sample_pieces; ++k)
        ends +=
            paths.count_run_ends(in + (n - sample_piece) / (sample_pieces - 1) * k, sample_piece);
    return sample_piece * sample_pieces >= dense_mean_run * (ends + sample_pieces);
}

}  // namespace

std::span<const KernelVariant<PackFn>> pack_variants()
{
    // Made at the first call, so that a caller's static initializer finds it complete.
    static const KernelVariant<PackFn> variants[] = {
        {"portable/sparse", Isa::portable, pack_paths_portable.sparse},
        {"portable/dense", Isa::portable, pack_paths_portable.dense},
#if KERNEL_X86
        {"sse2/sparse", Isa::sse2, pack_paths_sse2.sparse},
        {"sse2/dense", Isa::sse2, pack_paths_sse2.dense},
        {"avx2/sparse", Isa::avx2, pack_paths_avx2.sparse},
        {"avx2/dense", Isa::avx2, pack_paths_avx2.dense},
#endif
    };
    return variants;
}

size_t pack_block(PackState &st, const unsigned char *in, size_t n, unsigned char *out)
{
    static const PackPaths &paths = paths_for_this_processor();
    return (looks_dense(paths, in, n) ? paths.dense : paths.sparse)(st, in, n, out);
}

size_t pack_finish(PackState &st, unsigned char *out)
{
    KERNEL_ASSERT(st.length <= longest_item_run);
    size_t o = encapsular(st.byte, (uint32_t)st.length, out);
    st = PackState{};
    return o;
}
