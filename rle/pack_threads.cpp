#include "pack_threads.h"

#include "blockio.h"
#include "ordered_pieces.h"
#include "pack_parallel.h"

#include <algorithm>
#include <cstring>

namespace {

// Below this many mapped bytes the threads cost more than they save.
constexpr size_t threaded_minimum = size_t{4} << 20;

// Each worker packs a piece into its own memory and writes it out itself when its turn
// comes, so the packed bytes go into the output from the cache of the core that made
// them: copied in from another core's cache, they went into a pipe markedly slower. The
// items its head closes go in front of the body, so that the piece is one write.
struct PackedMemory {
    PackedPiece piece;
    unsigned char out[join_bound + piece_bound(largest_piece)];
};

// What the workers pack for: where they write, and the open run, joined on by whoever
// has the turn.
struct {
    int out_fd;
    PackState *pending;
} job;

void pack_into(void *memory, const unsigned char *in, size_t n)
{
    auto &m = *static_cast<PackedMemory *>(memory);
    m.piece = pack_piece(in, n, m.out + join_bound);
}

// The items that the piece's head closes on the pending run, then its body.
void write_packed(void *memory)
{
    auto &m = *static_cast<PackedMemory *>(memory);
    unsigned char head[join_bound];
    size_t k = join_piece(*job.pending, m.piece, head);
    unsigned char *at = m.out + join_bound - k;
    memcpy(at, head, k);
    write_all(job.out_fd, at, k + m.piece.body_size);
}

const PieceKernel packer = {sizeof(PackedMemory), pack_into, write_packed, "packer"};

}  // namespace

bool threads_pay_into_pipe(size_t in, size_t out)
{
    // One thread packs about 5 GB/s of input and a pipe takes some 2.4 GB/s from it,
    // against 1.7 GB/s from four: the threads are ahead once the output is a third of
    // the input or less, where one thread is held by its packing and not by the pipe.
    return out * 3 <= in;
}

int packing_workers(size_t left, int cpus, int out_fd)
{
    if (left < threaded_minimum || cpus < 2)
        return 0;
    return std::min(cpus, worker_limit(out_fd));
}

bool pack_mapped_on_threads(InputSource &input, PackState &pending, int out_fd, int count,
                            size_t piece)
{
    job = {out_fd, &pending};
    return run_pieces_in_order(input, count, std::clamp(piece, size_t{1}, largest_piece), packer);
}
