#include "unpack_threads.h"

#include "overlapped_output.h"
#include "piece_engine.h"
#include "unpack_cuts.h"

#include <algorithm>

namespace {

// Pieces are cut so that each unpacks to about piece_output, which fits a buffer whole:
// a worker then unpacks its piece before the turn to write it comes, and no thread
// sleeps on each turn. How much the stream grows is taken from its first sample_size
// bytes. A piece that unpacks to more than its buffer (a run of gigabytes) fills it,
// waits for its turn and streams the rest.
constexpr size_t piece_output = size_t{512} << 10;
constexpr size_t sample_size = size_t{64} << 10;
constexpr size_t smallest_unpack_piece = size_t{16} << 10, largest_unpack_piece = size_t{2} << 20;
// Three buffers a worker: one whose group is made goes on to the next piece while the
// ones before wait to be written, and waits only when the group a dozen and more
// before its own is not out yet.
constexpr uint32_t buffers_per_worker = 3;

struct UnpackBuffer {
    size_t held;              // bytes in out not yet written
    UnpackState state_after;  // the stream's state after those bytes
    unsigned char out[unpack_buffer_size];
};

struct {
    size_t piece_size = 0, out_size = 0;
    UnpackState first_state;  // the stream's state at the start, where piece 0 goes on
    UnpackState state_after;  // after the last group written
} job;

size_t start_after_cut(const unsigned char *at_cut, size_t readable)
{
    return piece_start_after_cut(at_cut, readable, job.piece_size);
}

// Unpacks in[0, n) onto st into the buffer, writing it whenever it fills; false when the
// group is given up.
bool unpack_range(PieceTask &task, UnpackState &st, const unsigned char *in, size_t n)
{
    auto &b = *static_cast<UnpackBuffer *>(task.buffer);
    size_t used = 0;
    do {
        if (b.held == job.out_size) {
            b.state_after = st;
            if (!write_group_so_far(task))
                return false;
        }
        UnpackStep step =
            unpack_block(st, in + used, n - used, b.out + b.held, job.out_size - b.held);
        used += step.consumed;
        b.held += step.produced;
    } while (used < n || unpack_pending(st));
    return true;
}

// Unpacks from where the group starts to where the next piece that does not join it
// starts, or to the end.
void unpack_group(PieceTask &task)
{
    auto &b = *static_cast<UnpackBuffer *>(task.buffer);
    b.held = 0;
    UnpackState st = task.first > 0 ? UnpackState{} : job.first_state;
    for (size_t from = task.from;; from = 0) {
        const PieceBytes &p = task.bytes;
        // Where the next piece starts past its cut; no_start when it joins this one.
        size_t next = last_piece(task) ? 0 : start_after_cut(p.data + p.size, p.readable - p.size);
        size_t until = p.size + (next == no_start ? 0 : next);
        if (!unpack_range(task, st, p.data + from, until - from))
            return;
        if (next != no_start) {
            task.after = task.reading + 1;
            task.end = next;
            break;
        }
        if (!next_piece_bytes(task))
            break;  // the group ends where the bytes it could read end
    }
    b.state_after = st;
}

size_t write_unpacked(void *buffer)
{
    auto &b = *static_cast<UnpackBuffer *>(buffer);
    output_write(b.out, b.held);
    job.state_after = b.state_after;
    size_t n = b.held;
    b.held = 0;
    return n;
}

const PieceKernel unpacker = {"unpacker",      buffers_per_worker, sizeof(UnpackBuffer),
                              cut_search_span, start_after_cut,    unpack_group,
                              write_unpacked};

// The piece size at which a piece unpacks to about piece_output, by how much the first
// sample_size bytes from the input's offset unpack to (at most 16 times piece_output is
// put out).
size_t sampled_piece_size(const InputSource &input, const UnpackState &item)
{
    static unsigned char scratch[sample_size];
    size_t n = std::min(mapped_left(input), sample_size);
    MappedPiece m = map_piece(input, input.next, n, 1);
    if (!m.base)
        return smallest_unpack_piece;  // the workers' own mappings report it
    UnpackState st = item;
    size_t used = 0, produced = 0;
    while ((used < n || unpack_pending(st)) && produced < 16 * piece_output) {
        UnpackStep step = unpack_block(st, m.data + used, n - used, scratch, sizeof scratch);
        used += step.consumed;
        produced += step.produced;
    }
    unmap_piece(m, 1);
    size_t size =
        produced == 0 ? largest_unpack_piece : used * (piece_output / 1024) / (produced / 1024 + 1);
    return std::clamp(size, smallest_unpack_piece, largest_unpack_piece);
}

}  // namespace

UnpackPlan unpacking_plan(int workers)
{
    return {0, unpack_buffer_size, 0, workers};
}

bool unpack_mapped_on_threads(InputSource &input, UnpackState &item, const UnpackPlan &plan)
{
    if (mapped_left(input) == 0 || plan.out_size == 0)
        return false;
    job.piece_size = plan.piece_size > 0 ? plan.piece_size : sampled_piece_size(input, item);
    job.out_size = std::min(plan.out_size, unpack_buffer_size);
    job.first_state = item;
    uint32_t window =
        plan.window_pieces > 0 ? plan.window_pieces : pieces_per_window(job.piece_size);
    off_t start = input.next;
    PieceRunEnd end = run_pieces(input, {job.piece_size, window, plan.workers}, unpacker);
    if (end.ran && end.groups_end > start)
        item = job.state_after;
    return end.ran;
}
