// The every-other-byte kernel: pure, over buffers, with the stream's parity carried
// by the caller from one block to the next.
#pragma once

#include "kernel_variant.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Copies to out the bytes of in[0, n) that stand at even positions of the whole stream,
// where first_odd tells whether in[0] stands at an odd position. Returns the number of
// bytes written (n/2 or n/2 rounded up). out may be in itself; otherwise they must not overlap.
size_t sift_even(const unsigned char *in, size_t n, unsigned char *out, bool first_odd);

using SiftFn = size_t(const unsigned char *in, size_t n, unsigned char *out, bool first_odd);

// Every variant of sift_even built into this program, the portable one first; each
// gives the same bytes. sift_even runs the last one that this processor can run.
std::span<const KernelVariant<SiftFn>> sift_variants();

// The instruction set of the variant sift_even runs on this processor.
Isa sift_even_isa();
