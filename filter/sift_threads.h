// evensift's mapped input sifted on the thread engine (piece_engine.h): workers sift
// pieces of 2 MiB apart into buffers of their own, written in the pieces' order. A
// piece's length is even, but for the input's last, so every piece starts at the parity
// of the first.
#pragma once

#include "input_source.h"

// Sifts the rest of input's mapped part, whose first byte stands at an odd position of
// the stream when `odd` says so, writing the bytes kept to the output
// (overlapped_output.h) in order, on up to `workers` threads while the caller waits;
// input then reads on after what they sifted and `odd` is the parity of its next byte.
// Returns false, having read and written nothing, when no thread could be started.
bool sift_mapped_on_threads(InputSource &input, bool &odd, int workers);
