// The paths of the packer and the unpacker for each instruction set, behind their entry
// points and variant tables; each instruction set's sources define its two records.
#pragma once

#include "isa_paths.h"
#include "pack.h"
#include "unpack.h"

extern const IsaPaths<PackFn> pack_paths_portable;
extern const IsaPaths<UnpackFn> unpack_paths_portable;
#if KERNEL_X86
extern const IsaPaths<PackFn> pack_paths_sse2;
extern const IsaPaths<UnpackFn> unpack_paths_sse2;
extern const IsaPaths<PackFn> pack_paths_avx2;
extern const IsaPaths<UnpackFn> unpack_paths_avx2;
#endif
