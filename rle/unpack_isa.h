// The unpacking variants of each instruction set, for the table in unpack.cpp.
#pragma once

#include "unpack.h"

UnpackStep unpack_portable_sparse(UnpackState &, const unsigned char *, size_t, unsigned char *,
                                  size_t);
UnpackStep unpack_portable_dense(UnpackState &, const unsigned char *, size_t, unsigned char *,
                                 size_t);
UnpackStep unpack_portable_sampled(UnpackState &, const unsigned char *, size_t, unsigned char *,
                                   size_t);

#if KERNEL_X86
UnpackStep unpack_sse2_sparse(UnpackState &, const unsigned char *, size_t, unsigned char *,
                              size_t);
UnpackStep unpack_sse2_dense(UnpackState &, const unsigned char *, size_t, unsigned char *, size_t);
UnpackStep unpack_sse2_sampled(UnpackState &, const unsigned char *, size_t, unsigned char *,
                               size_t);
UnpackStep unpack_avx2_sparse(UnpackState &, const unsigned char *, size_t, unsigned char *,
                              size_t);
UnpackStep unpack_avx2_dense(UnpackState &, const unsigned char *, size_t, unsigned char *, size_t);
UnpackStep unpack_avx2_sampled(UnpackState &, const unsigned char *, size_t, unsigned char *,
                               size_t);
#endif
