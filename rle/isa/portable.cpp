// The packer's and the unpacker's loops with no vector instructions: what every
// architecture builds.
#include "bits.h"
#include "format.h"
#include "rle_paths.h"

#include <cstring>

namespace {

#include "basics_portable.h"
#include "pack_short_runs.h"

#include "pack_loops.h"
#include "unpack_loops.h"

}  // namespace

const IsaPaths<PackFn> pack_paths_portable = {Isa::portable, pack_sparse, pack_dense,
                                              count_run_ends};
const IsaPaths<UnpackFn> unpack_paths_portable = {Isa::portable, unpack_with<Path::sparse>,
                                                  unpack_with<Path::dense>, count_zero_bytes};
