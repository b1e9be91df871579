// The packer's and the unpacker's loops with SSE2, which every x86-64 processor has: 16
// bytes a step.
#include "bits.h"
#include "format.h"
#include "rle_paths.h"

#if KERNEL_X86

#include <emmintrin.h>

#include <cstring>

namespace {

#include "basics_sse2.h"
#include "pack_short_runs.h"

#include "pack_loops.h"
#include "unpack_loops.h"

}  // namespace

const IsaPaths<PackFn> pack_paths_sse2 = {Isa::sse2, pack_sparse, pack_dense, count_run_ends};
const IsaPaths<UnpackFn> unpack_paths_sse2 = {Isa::sse2, unpack_with<Path::sparse>,
                                              unpack_with<Path::dense>, count_zero_bytes};

#endif
