#include "sift_threads.h"

#include "blockio.h"
#include "ordered_pieces.h"
#include "sift.h"

#include <algorithm>

namespace {

// Even, so every piece starts at one parity. The pieces lie in windows the workers
// share (ordered_pieces.h); a piece's size sets each worker's own buffer (half of it)
// and how often the workers take turns: 2 MiB keeps six buffers at 6 MiB in all.
constexpr size_t piece_size = size_t{2} << 20;
// Below this many mapped bytes the threads' start and their first faults cost more than
// they save; at 32 MiB they took 0.84 of one thread's time.
constexpr size_t threaded_minimum = size_t{16} << 20;

struct SiftedMemory {
    size_t size;
    unsigned char kept[piece_size / 2];
};

// What the workers sift for: where they write, and the parity of every piece's first
// byte.
struct {
    int out_fd;
    bool odd;
} job;

void sift_into(void *memory, const unsigned char *in, size_t n)
{
    auto &m = *static_cast<SiftedMemory *>(memory);
    m.size = sift_even(in, n, m.kept, job.odd);
}

void write_sifted(void *memory)
{
    auto &m = *static_cast<SiftedMemory *>(memory);
    write_all(job.out_fd, m.kept, m.size);
}

const PieceKernel sifter = {sizeof(SiftedMemory), sift_into, write_sifted, "sifter"};

}  // namespace

int sifting_workers(size_t left, int cpus, int out_fd)
{
    if (left < threaded_minimum || cpus < 2 || output_is_pipe(out_fd))
        return 0;
    return std::min(cpus, worker_limit(out_fd));
}

bool sift_mapped_on_threads(InputSource &input, bool &odd, int out_fd, int count)
{
    off_t start = input.next;
    job = {out_fd, odd};
    if (!run_pieces_in_order(input, count, piece_size, sifter))
        return false;
    odd ^= ((input.next - start) & 1) != 0;
    return true;
}
