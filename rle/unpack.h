// The unpacker kernel: pure functions over buffers. A partly read item is carried in an
// UnpackState from one input block to the next, and a long run is put out as far as the
// output buffer reaches and resumed on the next call, so memory stays constant whatever
// count a stream declares.
#pragma once

#include "format.h"
#include "kernel_variant.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct UnpackState {
    // Where the reader stands inside the current item.
    enum Phase : unsigned char { item_start, run_byte, count_byte, long_count, emitting };
    Phase phase = item_start;
    unsigned char byte = 0;       // the run byte of the item being read or put out
    unsigned char count_got = 0;  // long count bytes read so far (0..4)
    uint32_t count = 0;           // long count bytes assembled, least significant first
    uint64_t left = 0;            // copies of byte still to put out (phase emitting)
};

struct UnpackStep {
    size_t consumed;  // input bytes used
    size_t produced;  // output bytes written
};

// Decodes from in[0, n) into out[0, cap), stopping when the input is used up or the
// output is full (then call again with the unconsumed input and fresh room; cap > 0).
// A run still being put out goes on with no further input (see unpack_pending).
// An item's bytes are put out only once the whole item has been read.
UnpackStep unpack_block(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                        size_t cap);

// True when output is still pending with no further input: a run is being put out and
// the last call's room ran out first. Call unpack_block again, with fresh room, until
// this is false and the input is used up.
bool unpack_pending(const UnpackState &st);

// True when the input ended inside an item: after its escape byte, its run byte or
// within its four count bytes. Meaningful once nothing is pending.
bool unpack_truncated(const UnpackState &st);

// Every variant built in: "portable/sparse", "portable/dense", and on x86-64 the same for
// "sse2/..." and "avx2/...". Each gives exactly what unpack_block gives, on any input;
// unpack_block picks the instruction set once and the path per call, by a sample of
// the block (dense when it holds at least one escape byte per 16 bytes).
using UnpackFn = UnpackStep(UnpackState &, const unsigned char *, size_t, unsigned char *, size_t);
std::span<const KernelVariant<UnpackFn>> unpack_variants();

// The instruction set whose paths unpack_block runs on this processor.
Isa unpack_block_isa();
