// The unpacker kernel: pure functions over buffers. A partly read item is carried in an
// UnpackState from one input block to the next, and a long run is put out as far as the
// output buffer reaches and resumed on the next call, so memory stays constant whatever
// count a stream declares.
#pragma once

#include <cstddef>
#include <cstdint>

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
// A run still being put out (phase emitting) goes on with no further input.
// An item's bytes are put out only once the whole item has been read.
UnpackStep unpack_block(UnpackState &st, const unsigned char *in, size_t n, unsigned char *out,
                        size_t cap);

// True when the input ended inside an item: after its escape byte, its run byte or
// within its four count bytes. Meaningful once every produced byte has been taken.
bool unpack_truncated(const UnpackState &st);
