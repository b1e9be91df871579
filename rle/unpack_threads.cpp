#include "unpack_threads.h"

#include "blockio.h"
#include "cleanup.h"
#include "debug.h"
#include "unpack_cuts.h"
#include "worker_threads.h"
#include "wrappers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

// Pieces are cut so that each unpacks to about piece_output, which fits an output
// buffer whole: a worker then unpacks its piece before the turn to write it comes, and
// no thread sleeps on each turn. How much the stream grows is taken from its first
// sample_size bytes. A piece that unpacks to more than its buffer (a run of gigabytes)
// fills it, waits for its turn and streams the rest.
constexpr size_t piece_output = size_t{512} << 10;
constexpr size_t largest_out = size_t{640} << 10;
constexpr size_t sample_size = size_t{64} << 10;
constexpr size_t smallest_piece = size_t{16} << 10, largest_piece = size_t{2} << 20;
// Output buffers, three for each worker: a worker whose piece is done goes on to the
// next while the ones before wait to be written, and only waits when the piece a dozen
// and more before its own is not out yet. With two for each worker the workers spent a
// quarter of their time in those waits; three of 640 KiB took 0.84 to 0.93 of the time
// of two of 768 KiB on 1 GiB, with the tool's own memory at 11.3 MiB.
constexpr uint32_t out_slots = 3 * unpack_most_workers;
// The workers share windows of about 8 MiB, 6% faster than 4 MiB on 1 GiB of text: one
// mapping for each piece cost more in the kernel's locks and TLB flushes than the
// unpacking gained.
constexpr size_t window_size = size_t{8} << 20;
constexpr int shared_windows = window_slots - 1;

constexpr uint32_t no_turn = ~uint32_t{0};
constexpr uint32_t no_window = ~uint32_t{0};  // the index of a window being unmapped

// The output of piece `first` and of the pieces that joined it, up to `after`. Once
// `ready` is first, whoever writes in turn writes it.
struct OutSlot {
    uint32_t first;
    uint32_t after;  // the next piece to be written after this one
    bool has_turn;   // held by its worker, which then writes it itself
    size_t held;     // bytes in out not yet written
    std::atomic<uint32_t> ready{no_turn};
    unsigned char out[largest_out];
};

// A window of the mapped part, from the first cut of window `index` to the last cut's
// piece end and cut_search_span past it, so that every piece in it and the search for
// where the next one starts find their bytes there. It is unmapped once nobody reads
// it, unless a worker has taken a piece of it and some are still to be taken: the
// window that holds the next piece to be taken, which its worker then finds mapped.
// So no more windows live than one for each worker and that one.
struct SharedWindow {
    bool live = false;
    uint32_t index = 0;
    off_t offset = 0;  // of its first byte
    MappedPiece m;
    uint32_t readers = 0;
    bool taken = false;  // a piece of it by its own worker
};

struct Job {
    const InputSource *input = nullptr;
    int out_fd = 1;
    size_t piece_size = 0, out_size = 0;
    uint32_t window_pieces = 0;
    off_t start = 0, end = 0;  // the mapped bytes still to unpack
    uint32_t pieces = 0;
    UnpackState first_state;  // the stream's state at start, where piece 0 goes on
    UnpackState last_state;   // left by the worker whose piece reaches the end
    std::atomic<uint32_t> next_piece{0};
    // The piece whose turn it is to be written.
    std::atomic<uint32_t> turn{0};
    std::atomic<bool> writing{false};  // a thread is writing the ready slots in turn
    // pthread's, which need no destructor: a worker whose write fails ends the process
    // through exit while the others may still wait here.
    pthread_mutex_t windows_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t window_freed = PTHREAD_COND_INITIALIZER;
    SharedWindow windows[shared_windows];
};

// Mapped only when the threads start, so that a serial run, or one under a tight limit
// on address space, needs none of it.
OutSlot *slots;
constexpr size_t slots_size = sizeof(OutSlot) * out_slots;
Job job;

// Turns only grow: a piece that joins the one before it is passed over, so a worker
// that waits on it (to report a failure) goes on once the turn is past it.
void wait_for_turn(uint32_t i)
{
    for (uint32_t v; (v = job.turn.load(std::memory_order_acquire)) < i;)
        job.turn.wait(v, std::memory_order_acquire);
}

void set_turn(uint32_t i)
{
    job.turn.store(i, std::memory_order_release);
    job.turn.notify_all();
}

off_t cut_of(uint32_t k)
{
    return job.start + (off_t)k * (off_t)job.piece_size;
}

// Every write of the workers' output. The file must still hold the whole part they
// unpack: a cut anywhere in it ends the run with the read error line, as it would under
// the serial reader, only sooner, and no byte read past a new end reaches the output.
// The input's offset goes to `through`, the cut after the pieces written, when known.
void write_unpacked(const unsigned char *p, size_t n, off_t through)
{
    if (!still_held(*job.input, job.end))
        fail_reading(EIO);
    if (through > 0)
        Lseek(job.input->fd, std::min(through, job.end), SEEK_SET);
    write_all(job.out_fd, p, n);
}

// Writes a full buffer of a piece that unpacks to more than it holds: in its turn,
// which it then keeps until its piece is done.
void flush(OutSlot &w)
{
    if (!w.has_turn) {
        wait_for_turn(w.first);
        w.has_turn = true;
    }
    write_unpacked(w.out, w.held, 0);
    w.held = 0;
}

// Writes every slot that is ready in turn, from the turn on, unless another thread is
// at it; a slot made ready while that thread lets go is seen by the check after.
void write_ready()
{
    for (;;) {
        if (job.writing.exchange(true))
            return;
        uint32_t t = job.turn.load();
        for (OutSlot *w; (w = &slots[t % out_slots])->ready.load() == t;) {
            write_unpacked(w->out, w->held, cut_of(w->after));
            w->ready.store(no_turn);
            t = w->after;
            set_turn(t);
        }
        job.writing.store(false);
        // The turn may have moved meanwhile, passed on by a piece that wrote itself.
        t = job.turn.load();
        if (t >= job.pieces || slots[t % out_slots].ready.load() != t)
            return;
    }
}

// Piece k is done: written now if its worker holds the turn, else left for whoever
// writes in turn.
void piece_done(OutSlot &w, uint32_t after)
{
    w.after = after;
    if (w.has_turn) {
        write_unpacked(w.out, w.held, cut_of(after));
        set_turn(after);
    } else {
        w.ready.store(w.first);
    }
    write_ready();
}

uint32_t pieces_in(uint32_t index)
{
    uint32_t first = index * job.window_pieces;
    return job.pieces - first < job.window_pieces ? job.pieces - first : job.window_pieces;
}

// The live window `index`, mapped here if it is not; nullptr when the mapping fails.
// Called with the lock held, which is let go while the mapping is made, so that the
// other workers' pieces go on meanwhile; one that needs this window waits for it.
SharedWindow *window_of(uint32_t index)
{
    for (;;) {
        SharedWindow *free = nullptr;
        bool mapping = false;
        for (SharedWindow &sw : job.windows) {
            if (sw.live && sw.index == index) {
                if (sw.m.base)
                    return &sw;
                mapping = true;
            }
            if (!sw.live && !free)
                free = &sw;
        }
        if (mapping || !free) {
            pthread_cond_wait(&job.window_freed, &job.windows_lock);  // mapped or let go soon
            continue;
        }
        uint32_t last = index * job.window_pieces + pieces_in(index);
        off_t to = last < job.pieces && cut_of(last) + (off_t)cut_search_span < job.end
                       ? cut_of(last) + (off_t)cut_search_span
                       : job.end;
        off_t from = cut_of(index * job.window_pieces);
        *free = SharedWindow{true, index, from, MappedPiece{}, 0, false};
        pthread_mutex_unlock(&job.windows_lock);
        int slot = 1 + (int)(free - job.windows);
        MappedPiece m = map_piece(*job.input, from, (size_t)(to - from), slot);
        pthread_mutex_lock(&job.windows_lock);
        free->m = m;
        pthread_cond_broadcast(&job.window_freed);
        if (!m.base) {
            free->live = false;
            return nullptr;
        }
        return free;
    }
}

struct PieceBytes {
    const unsigned char *data;  // from the piece's cut
    size_t left;                // to the end of its window
};

// Piece k's bytes for its own worker (`taking`) or for one that unpacks on into it.
// A mapping that fails ends the process with the read error line, after all that came
// before it is out.
PieceBytes read_piece(OutSlot *w, uint32_t k, bool taking)
{
    pthread_mutex_lock(&job.windows_lock);
    SharedWindow *sw = window_of(k / job.window_pieces);
    if (!sw) {
        int error = errno;
        pthread_mutex_unlock(&job.windows_lock);
        if (w) {
            flush(*w);
        } else {
            wait_for_turn(k);
        }
        fail_reading(error);
    }
    sw->readers++;
    sw->taken = sw->taken || taking;
    off_t at = cut_of(k);
    PieceBytes bytes = {sw->m.data + (at - sw->offset), (size_t)(sw->offset + (off_t)sw->m.length -
                                                                 (sw->m.data - sw->m.base) - at)};
    pthread_mutex_unlock(&job.windows_lock);
    return bytes;
}

void done_reading(uint32_t k)
{
    pthread_mutex_lock(&job.windows_lock);
    uint32_t index = k / job.window_pieces;
    for (SharedWindow &sw : job.windows) {
        if (!sw.live || sw.index != index)
            continue;
        uint32_t after = index * job.window_pieces + pieces_in(index);
        if (--sw.readers == 0 && (!sw.taken || job.next_piece.load() >= after)) {
            // Unmapped with the lock let go: an unmapping stops the other processors
            // to flush their address caches, and no worker should wait on the lock
            // meanwhile. Its slot is neither found nor free until it is done.
            sw.index = no_window;
            pthread_mutex_unlock(&job.windows_lock);
            unmap_piece(sw.m, 1 + (int)(&sw - job.windows));
            pthread_mutex_lock(&job.windows_lock);
            sw.live = false;
            pthread_cond_broadcast(&job.window_freed);
        }
        break;
    }
    pthread_mutex_unlock(&job.windows_lock);
}

// Unpacks in[0, n) onto st into the worker's buffer, writing it whenever it fills, once
// the turn has come.
void unpack_range(OutSlot &w, UnpackState &st, const unsigned char *in, size_t n)
{
    size_t used = 0;
    do {
        if (w.held == job.out_size)
            flush(w);
        UnpackStep step =
            unpack_block(st, in + used, n - used, w.out + w.held, job.out_size - w.held);
        used += step.consumed;
        w.held += step.produced;
    } while (used < n || unpack_pending(st));
}

// Unpacks from where piece k starts to where the next piece that does not join it
// starts, or to the end, and writes it in its turn; then passes the turn on. A piece
// whose cut finds no boundary is left to the worker of the piece before it.
void unpack_piece(uint32_t k)
{
    PieceBytes p = read_piece(nullptr, k, true);
    size_t from = k > 0 ? piece_start_after_cut(p.data, p.left, job.piece_size) : 0;
    if (from == no_boundary) {
        done_reading(k);
        return;
    }
    // The slot is free once the piece out_slots before this one has been written.
    if (k >= out_slots)
        wait_for_turn(k - out_slots + 1);
    OutSlot &w = slots[k % out_slots];
    w.first = k;
    w.has_turn = false;
    w.held = 0;
    UnpackState st = k > 0 ? UnpackState{} : job.first_state;
    for (;; done_reading(k), k++, p = read_piece(&w, k, false), from = 0) {
        if (k + 1 == job.pieces) {
            unpack_range(w, st, p.data + from, p.left - from);
            job.last_state = st;
            break;
        }
        size_t cut = job.piece_size;
        size_t next = piece_start_after_cut(p.data + cut, p.left - cut, job.piece_size);
        if (next != no_boundary) {
            unpack_range(w, st, p.data + from, cut + next - from);
            break;
        }
        unpack_range(w, st, p.data + from, cut - from);  // the next piece joins this one
    }
    done_reading(k);
    piece_done(w, k + 1);
}

void *unpack_pieces(void *)
{
    for (uint32_t k; (k = job.next_piece.fetch_add(1)) < job.pieces;)
        unpack_piece(k);
    return nullptr;
}

// The piece size at which a piece unpacks to about piece_output, by how much the first
// sample_size bytes from `start` unpack to (at most 16 times piece_output is put out).
size_t sampled_piece_size(const InputSource &input, const UnpackState &item)
{
    static unsigned char scratch[size_t{64} << 10];
    size_t n = mapped_left(input) < sample_size ? mapped_left(input) : sample_size;
    MappedPiece m = map_piece(input, input.next, n, 1);
    if (!m.base)
        return smallest_piece;  // the workers' own mappings report it
    UnpackState st = item;
    size_t used = 0, produced = 0;
    while ((used < n || unpack_pending(st)) && produced < 16 * piece_output) {
        UnpackStep step = unpack_block(st, m.data + used, n - used, scratch, sizeof scratch);
        used += step.consumed;
        produced += step.produced;
    }
    unmap_piece(m, 1);
    size_t size =
        produced == 0 ? largest_piece : used * (piece_output / 1024) / (produced / 1024 + 1);
    return size < smallest_piece ? smallest_piece : size > largest_piece ? largest_piece : size;
}

// Where the threads pay: a sink that takes what they write at once, such as /dev/null.
// Into a pipe or a socket the copy through it bounds the run, and into a regular file
// the copy into the page cache: there one thread unpacking while another writes
// (overlapped_output.h) was ahead, at 1.0 to 1.1 of cat's pace against 0.65 to 1.1 for
// the workers writing in turn.
bool threads_pay_into(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) &&
           !S_ISREG(st.st_mode);
}

}  // namespace

UnpackPlan unpacking_plan(size_t left, int cpus, int out_fd)
{
    UnpackPlan plan{0, largest_out, 0, 0};
    if (left >= unpack_threaded_minimum && cpus >= 2 && threads_pay_into(out_fd))
        plan.workers = cpus < unpack_most_workers ? cpus : unpack_most_workers;
    return plan;
}

bool unpack_mapped_on_threads(InputSource &input, UnpackState &item, int out_fd,
                              const UnpackPlan &plan)
{
    if (mapped_left(input) == 0 || plan.out_size == 0)
        return false;
    job.input = &input;
    job.out_fd = out_fd;
    job.piece_size = plan.piece_size > 0 ? plan.piece_size : sampled_piece_size(input, item);
    job.out_size = plan.out_size < largest_out ? plan.out_size : largest_out;
    job.window_pieces = plan.window_pieces > 0         ? plan.window_pieces
                        : job.piece_size < window_size ? (uint32_t)(window_size / job.piece_size)
                                                       : 1;
    job.start = input.next;
    job.end = input.end;
    size_t left = (size_t)(job.end - job.start);
    job.pieces = (uint32_t)((left + job.piece_size - 1) / job.piece_size);
    job.first_state = item;
    job.next_piece.store(0);
    job.turn.store(0);
    job.writing.store(false);
    void *memory =
        mmap(nullptr, slots_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    slots = static_cast<OutSlot *>(memory);
    for (uint32_t s = 0; s < out_slots; s++)
        new (&slots[s]) OutSlot;  // ready: no turn
    for (SharedWindow &sw : job.windows)
        sw = SharedWindow{};

    pthread_t threads[unpack_most_workers];
    void *none[unpack_most_workers] = {};
    int started = start_workers(threads, std::min(plan.workers, unpack_most_workers), unpack_pieces,
                                none, "unpacker");
    if (started == 0) {
        munmap(memory, slots_size);
        return false;
    }
    join_workers(threads, started);
    munmap(memory, slots_size);
    for (SharedWindow &sw : job.windows)  // the last one kept for a piece to come
        if (sw.live)
            unmap_piece(sw.m, 1 + (int)(&sw - job.windows));
    skip_mapped(input, job.end);
    item = job.last_state;
    return true;
}
