// Packing cut into pieces that can be packed apart, in any order, and joined in order
// into exactly the bytes that pack_block and pack_finish give for the whole input.
//
// A piece packs the runs that lie wholly inside it. Its first and last runs may go on
// across its cuts, so they are handed back as (byte, length) and joined in order by the
// writer, which splits a joined run at longest_item_run exactly as pack_block does.
#pragma once

#include "pack.h"

#include <cstddef>
#include <cstdint>

struct PackedPiece {
    unsigned char head_byte = 0;  // the piece's first run, which may go on from the last piece
    uint64_t head_length = 0;
    bool one_run = false;         // the whole piece is that one run: no body and no tail
    size_t body_size = 0;         // packed items of the runs between head and tail, in out
    unsigned char tail_byte = 0;  // the piece's last run, which may go on into the next piece
    uint64_t tail_length = 0;
};

// Room that pack_piece needs in out for an n-byte piece.
inline constexpr size_t piece_bound(size_t n)
{
    return pack_bound(n);
}

// Packs the piece in[0, n), 0 < n <= longest_item_run, into out (room piece_bound(n)).
// Pure: the result depends on the piece's bytes alone.
PackedPiece pack_piece(const unsigned char *in, size_t n, unsigned char *out);

// Room that join_piece needs: a run split at the longest item, then the run closed.
inline constexpr size_t join_bound = 3 * long_item_size;

// Joins piece p onto the runs before it, whose last, still open run is in carry: writes
// into out (room join_bound) the items that p's head closes, and returns their size. The
// caller writes p's body right after them. carry then holds p's tail, or the run that
// p's head lengthened.
size_t join_piece(PackState &carry, const PackedPiece &p, unsigned char *out);
