#include "pack.h"

#include "isa/rle_paths.h"

namespace {

constexpr std::array pack_isas = KERNEL_PATHS_LIST(PackFn, pack);

// The dense path pays once runs are 8 bytes long on average; a piece of the sample with
// m run ends holds m + 1 runs.
constexpr size_t dense_mean_run = 8;

bool looks_dense(DensitySample s)
{
    return s.bytes >= dense_mean_run * (s.count + s.pieces);
}

}  // namespace

std::span<const KernelVariant<PackFn>> pack_variants()
{
    return variants_of<pack_isas>();
}

Isa pack_block_isa()
{
    return paths_here<pack_isas>().isa;
}

size_t pack_block(PackState &st, const unsigned char *in, size_t n, unsigned char *out)
{
    return block_path(paths_here<pack_isas>(), looks_dense, in, n)(st, in, n, out);
}

size_t pack_finish(PackState &st, unsigned char *out)
{
    KERNEL_ASSERT(st.length <= longest_item_run);
    size_t o = encapsular(st.byte, (uint32_t)st.length, out);
    st = PackState{};
    return o;
}
