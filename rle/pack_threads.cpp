#include "pack_threads.h"

#include "blockio.h"
#include "debug.h"
#include "pack_parallel.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sched.h>

namespace {

constexpr size_t piece_size = size_t{1} << 20;
constexpr int most_workers = 4;
// Below this many mapped bytes the threads cost more than they save.
constexpr size_t threaded_minimum = size_t{4} << 20;
// Pieces packed ahead of the writer: each slot holds one piece's packed body. With two
// slots a worker, the workers seldom wait for the writer (fewer left text packing some
// 10% slower), and resident memory stays near 15 MB on input that packs to its own size.
constexpr int slot_count = 2 * most_workers;

// A slot's state: 2i when it is free for piece i, 2i + 1 when piece i is packed in it,
// `failed` when its piece could not be mapped.
constexpr uint32_t failed = ~uint32_t{0};

struct Slot {
    std::atomic<uint32_t> state{0};
    int error = 0;
    PackedPiece piece;
    unsigned char body[piece_bound(piece_size)];
};

struct Job {
    const InputSource *input = nullptr;
    off_t start = 0, end = 0;  // the mapped bytes still to pack
    uint32_t pieces = 0;
    std::atomic<uint32_t> next_piece{0};
};

Slot slots[slot_count];
Job job;

// Waits until state is want; false when a piece failed there instead.
bool wait_for(std::atomic<uint32_t> &state, uint32_t want)
{
    for (;;) {
        uint32_t v = state.load(std::memory_order_acquire);
        if (v == want || v == failed)
            return v == want;
        state.wait(v, std::memory_order_acquire);
    }
}

void set_state(std::atomic<uint32_t> &state, uint32_t v)
{
    state.store(v, std::memory_order_release);
    state.notify_all();
}

struct Worker {
    int window_slot;  // its own live window, for the bus error handler
};

void *pack_pieces(void *arg)
{
    const int window_slot = static_cast<Worker *>(arg)->window_slot;
    for (;;) {
        uint32_t i = job.next_piece.fetch_add(1);
        if (i >= job.pieces)
            return nullptr;
        Slot &s = slots[i % slot_count];
        if (!wait_for(s.state, 2 * i))
            return nullptr;  // the writer is ending the process
        off_t offset = job.start + (off_t)i * (off_t)piece_size;
        size_t n =
            (size_t)(job.end - offset) < piece_size ? (size_t)(job.end - offset) : piece_size;
        MappedPiece m = map_piece(*job.input, offset, n, window_slot);
        if (!m.base) {
            s.error = errno;
            set_state(s.state, failed);
            return nullptr;
        }
        s.piece = pack_piece(m.data, n, s.body);
        unmap_piece(m, window_slot);
        set_state(s.state, 2 * i + 1);
    }
}

// Every signal held off the workers, so that handlers, SIGPIPE and the rest reach the
// writing thread as in a program of one thread. A fault's own signal cannot be held off:
// a bus error in a worker's piece comes to that worker.
sigset_t worker_mask()
{
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGBUS, SIGSEGV, SIGFPE, SIGILL})
        sigdelset(&set, sig);
    return set;
}

}  // namespace

int usable_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

int packing_workers(size_t left, int cpus)
{
    if (left < threaded_minimum || cpus < 2)
        return 0;
    return cpus < most_workers ? cpus : most_workers;
}

bool pack_mapped_on_threads(InputSource &input, PackState &pending, int out_fd, int workers)
{
    job.input = &input;
    job.start = input.next;
    job.end = input.end;
    job.pieces = (uint32_t)(((size_t)(job.end - job.start) + piece_size - 1) / piece_size);
    for (int j = 0; j < slot_count; j++)
        slots[j].state.store(2 * (uint32_t)j);

    static Worker args[most_workers];
    pthread_t threads[most_workers];
    int started = 0;
    sigset_t mask = worker_mask(), old;
    pthread_sigmask(SIG_SETMASK, &mask, &old);
    for (; started < workers && started < most_workers; started++) {
        args[started].window_slot = started + 1;
        if (pthread_create(&threads[started], nullptr, pack_pieces, &args[started]) != 0)
            break;  // no more threads now: go on with those there are
        pthread_setname_np(threads[started], "packer");  // for ps and top; best effort
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started == 0)
        return false;

    for (uint32_t i = 0; i < job.pieces; i++) {
        Slot &s = slots[i % slot_count];
        if (!wait_for(s.state, 2 * i + 1)) {
            errno = s.error;
            err_sys("read error");
        }
        unsigned char head[join_bound];
        write_all(out_fd, head, join_piece(pending, s.piece, head));
        write_all(out_fd, s.body, s.piece.body_size);
        set_state(s.state, 2 * (i + slot_count));
    }
    for (int t = 0; t < started; t++)
        pthread_join(threads[t], nullptr);
    skip_mapped(input, job.end);
    return true;
}
