/*
 * Ties the unpacker's public calls to one table of kernels, and reads the phase carried between
 * blocks to tell a pending run from a cut item.
 */
#include "unpack.h"

#include "isa/rle_paths.h"

namespace {

constexpr std::array unpack_isas = KERNEL_PATHS_LIST(UnpackFn, unpack);

}  // namespace

std::span<const KernelVariant<UnpackFn>> unpack_variants()
{
    return variants_of<unpack_isas>();
}

Isa unpack_block_isa()
{
    return paths_here<unpack_isas>().isa;
}

UnpackStep unpack_block(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                        size_t cap)
{
    // Progress inside an item lives wholly in st, so successive calls may take different paths.
    return block_path(paths_here<unpack_isas>(), unpack_looks_dense, in, n)(st, in, n, out, cap);
}

bool unpack_pending(const UnpackState &st)
{
    return st.phase == UnpackState::emitting;
}

bool unpack_truncated(const UnpackState &st)
{
    // Input ending after the bytes 0, 65 stops in count_byte; emitting is left out because its
    // item was read whole.
    return st.phase == UnpackState::run_byte || st.phase == UnpackState::count_byte ||
           st.phase == UnpackState::long_count;
}
