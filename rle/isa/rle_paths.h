// The paths of the packer and the unpacker for each instruction set, behind their entry
// points and variant tables: each set's source, rle/isa/<set>.cpp, defines its two
// records, pack_paths_<set> and unpack_paths_<set>.
#pragma once

#include "dispatch.h"
#include "pack.h"
#include "unpack.h"

KERNEL_DECLARE_PATHS(PackFn, pack)
KERNEL_DECLARE_PATHS(UnpackFn, unpack)
