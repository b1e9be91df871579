// The unpacking loops with no vector instructions: what every architecture builds.
#include "bits.h"
#include "format.h"
#include "rle_paths.h"

namespace {

#include "basics_portable.h"

#include "unpack_loops.h"

}  // namespace

const IsaPaths<UnpackFn> unpack_paths_portable = {Isa::portable, unpack_with<Path::sparse>,
                                                  unpack_with<Path::dense>, count_zero_bytes};
