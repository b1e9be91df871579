#include "sift_threads.h"

#include "overlapped_output.h"
#include "piece_engine.h"
#include "sift.h"

namespace {

// Even, so every piece starts at one parity; it sets each worker's buffer (half of it).
constexpr size_t piece_size = size_t{2} << 20;

struct SiftedMemory {
    size_t size;
    unsigned char kept[piece_size / 2];
};

bool first_odd;  // the parity of every piece's first byte

void sift_into(PieceTask &task)
{
    auto &m = *static_cast<SiftedMemory *>(task.buffer);
    m.size = sift_even(task.bytes.data, task.bytes.size, m.kept, first_odd);
}

size_t write_sifted(void *buffer)
{
    auto &m = *static_cast<SiftedMemory *>(buffer);
    output_write(m.kept, m.size);
    return m.size;
}

const PieceKernel sifter = {"sifter", 1, sizeof(SiftedMemory), 0, nullptr, sift_into, write_sifted};

}  // namespace

bool sift_mapped_on_threads(InputSource &input, bool &odd, int workers)
{
    off_t start = input.next;
    first_odd = odd;
    PieceRunEnd end = run_pieces(input, {piece_size, pieces_per_window(piece_size), workers}, sifter);
    if (end.ran)
        odd ^= ((end.groups_end - start) & 1) != 0;
    return end.ran;
}
