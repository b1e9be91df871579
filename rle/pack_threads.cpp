#include "pack_threads.h"

#include "overlapped_output.h"
#include "pack_parallel.h"
#include "piece_engine.h"

#include <algorithm>
#include <cstring>

namespace {

// Each worker packs a piece into its buffer and writes it itself when its turn comes,
// so the packed bytes go into the output from the cache of the core that made them. The
// items its head closes go in front of the body, so that the piece is one write.
struct PackedMemory {
    PackedPiece piece;
    unsigned char out[join_bound + piece_bound(largest_piece)];
};

PackState *pending;  // the open run, joined on by whoever has the turn

void pack_into(PieceTask &task)
{
    auto &m = *static_cast<PackedMemory *>(task.buffer);
    m.piece = pack_piece(task.bytes.data, task.bytes.size, m.out + join_bound);
}

// The items that the piece's head closes on the pending run, then its body.
size_t write_packed(void *buffer)
{
    auto &m = *static_cast<PackedMemory *>(buffer);
    unsigned char head[join_bound];
    size_t k = join_piece(*pending, m.piece, head);
    unsigned char *at = m.out + join_bound - k;
    memcpy(at, head, k);
    output_write(at, k + m.piece.body_size);
    return k + m.piece.body_size;
}

const PieceKernel packer = {"packer", 1, sizeof(PackedMemory), 0, nullptr, pack_into, write_packed};

}  // namespace

bool pack_mapped_on_threads(InputSource &input, PackState &carry, int workers, size_t piece)
{
    pending = &carry;
    piece = std::clamp(piece, size_t{1}, largest_piece);
    return run_pieces(input, {piece, pieces_per_window(piece), workers}, packer).ran;
}
