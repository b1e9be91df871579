/*
 * Packs each block through one instruction set's sparse or dense path, chosen afresh per block;
 * pack_finish must come last, to write the run still open in the caller's PackState.
 */
#include "pack.h"

#include "isa/rle_paths.h"

namespace {

constexpr std::array pack_isas = KERNEL_PATHS_LIST(PackFn, pack);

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
    return block_path(paths_here<pack_isas>(), pack_looks_dense, in, n)(st, in, n, out);
}

size_t pack_finish(PackState &st, unsigned char *out)
{
    KERNEL_ASSERT(st.length <= longest_item_run);
    size_t o = encapsular(st.byte, (uint32_t)st.length, out);
    // Back to an empty run, so st can start another input.
    st = PackState{};
    return o;
}
