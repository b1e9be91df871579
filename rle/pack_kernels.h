// The packer's paths for each instruction set, behind pack_block and pack_variants, and
// the density sample of each: the run ends among p[0, n).
#pragma once

#include "kernel_variant.h"
#include "pack.h"

#include <cstddef>

PackFn pack_sparse_portable, pack_dense_portable;
size_t count_run_ends_portable(const unsigned char *p, size_t n);
#if KERNEL_X86
PackFn pack_sparse_sse2, pack_dense_sse2;
size_t count_run_ends_sse2(const unsigned char *p, size_t n);
PackFn pack_sparse_avx2, pack_dense_avx2;
size_t count_run_ends_avx2(const unsigned char *p, size_t n);
#endif
