// The unpacking loops built for SSE2 (part of x86-64 itself).
#include "unpack_isa.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <emmintrin.h>

namespace {
#define UNPACK_ISA_SSE2
#include "unpack_loops.h"
}  // namespace

const UnpackPaths unpack_paths_sse2 = {unpack_with<Path::sparse>, unpack_with<Path::dense>,
                                       unpack_with<Path::sampled>};
