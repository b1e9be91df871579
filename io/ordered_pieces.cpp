#include "ordered_pieces.h"

#include "cleanup.h"
#include "worker_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>

namespace {

constexpr uint32_t no_turn = ~uint32_t{0};
constexpr uint32_t no_window = ~uint32_t{0};  // the index of a window being unmapped

// The workers map the input in shared windows of about this much, each holding several
// pieces, rather than one mapping a piece: every unmapping stops the other processors
// to flush their address caches, and at a mapping of 1 or 2 MiB a piece those stops and
// the mappings' own cost were much of the threads' time. At 1 GiB of text to /dev/null
// 8 MiB windows took 0.59 of cat's time for evensift and 1.05 for rlepack, against
// 0.82 and 1.85 with a mapping a piece; 4 MiB windows took 1.1 to 1.2 times as long as 8.
// The input's pages in them count in the resident size (up to 23 MiB then), but they
// are the page cache's, shared and clean: the tools' own memory stays under 9 MiB.
constexpr size_t window_size = size_t{8} << 20;

// A window of the run: pieces [index * window_pieces, ...) of it are made from one
// mapping, unmapped once the last of them is made. No more can be live than there are
// workers, each of which holds at most one, so one slot each is enough.
struct SharedWindow {
    bool live = false;
    bool mapping = false;  // being mapped, by the worker that found it first
    uint32_t index = 0;
    uint32_t made = 0;  // pieces of it made so far
    MappedPiece m;
};

struct Worker {
    unsigned char *memory;
};

struct Run {
    const InputSource *input = nullptr;
    const PieceKernel *kernel = nullptr;
    off_t start = 0, end = 0;  // the mapped bytes still to work
    size_t piece = 0;
    uint32_t pieces = 0;
    std::atomic<uint32_t> next_piece{0};
    // The piece whose turn it is to be written; none until every worker has started.
    std::atomic<uint32_t> turn{no_turn};
    // The first piece not to be written: it and all after it are left to the caller
    // when it could not be mapped for want of memory, or end the run with a read error
    // once the threads are joined (so that no worker is inside a mapping then, where a
    // fault would report the error a second time).
    std::atomic<uint32_t> stop{0};
    std::atomic<int> read_error{0};  // errno of that read error; 0 for none
    // Workers not done yet. One with no piece left waits until none is, so that no
    // worker has ended while another may still fault on a mapping and end the process
    // from the bus error handler: ThreadSanitizer would take those threads, ended and
    // not joined, for leaked.
    std::atomic<int> working{0};
    uint32_t window_pieces = 1;
    // pthread's, which need no destructor: a worker whose write fails ends the process
    // through exit while the others may still wait here.
    pthread_mutex_t windows_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t window_changed = PTHREAD_COND_INITIALIZER;
    SharedWindow windows[piece_mappers];
};

Run run;

int slot_of(const SharedWindow &w)
{
    return 1 + (int)(&w - run.windows);
}

uint32_t pieces_in(uint32_t index)
{
    uint32_t first = index * run.window_pieces;
    return std::min(run.window_pieces, run.pieces - first);
}

// The live window `index`, mapped here if no worker has it; nullptr, with errno saying
// why, when the mapping fails. Called with the lock held, which is let go while the
// mapping is made, so that the other workers go on meanwhile.
SharedWindow *window_of(uint32_t index)
{
    for (;;) {
        SharedWindow *found = nullptr, *free = nullptr;
        for (SharedWindow &w : run.windows) {
            if (w.live && w.index == index)
                found = &w;
            else if (!w.live && !free)
                free = &w;
        }
        if (found && !found->mapping)
            return found;
        if (found || !free) {
            pthread_cond_wait(&run.window_changed, &run.windows_lock);  // mapped or freed soon
            continue;
        }
        off_t from = run.start + (off_t)index * (off_t)run.window_pieces * (off_t)run.piece;
        size_t n = std::min((size_t)(run.end - from), (size_t)run.window_pieces * run.piece);
        *free = SharedWindow{true, true, index, 0, MappedPiece{}};
        pthread_mutex_unlock(&run.windows_lock);
        MappedPiece m = map_piece(*run.input, from, n, slot_of(*free));
        int error = errno;
        pthread_mutex_lock(&run.windows_lock);
        free->mapping = false;
        free->m = m;
        free->live = m.base != nullptr;
        pthread_cond_broadcast(&run.window_changed);
        errno = error;
        return free->live ? free : nullptr;
    }
}

// Piece i has been made from its window: the window goes once all its pieces are.
void piece_made(SharedWindow &w)
{
    pthread_mutex_lock(&run.windows_lock);
    if (++w.made == pieces_in(w.index)) {
        // Unmapped with the lock let go: an unmapping stops the other processors to
        // flush their address caches, and no worker should wait on the lock meanwhile.
        // The window is neither found nor free until it is done.
        w.index = no_window;
        pthread_mutex_unlock(&run.windows_lock);
        unmap_piece(w.m, slot_of(w));
        pthread_mutex_lock(&run.windows_lock);
        w.live = false;
        pthread_cond_broadcast(&run.window_changed);
    }
    pthread_mutex_unlock(&run.windows_lock);
}

size_t worker_size()
{
    return sizeof(Worker) + run.kernel->memory_size;
}

// A worker's memory is mapped only when it starts, so that a run with no threads, or one
// under a tight limit on address space, needs none of it.
Worker *new_worker()
{
    void *p =
        mmap(nullptr, worker_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    Worker *w = static_cast<Worker *>(p);
    w->memory = reinterpret_cast<unsigned char *>(w + 1);
    return w;
}

void wait_for_turn(uint32_t i)
{
    for (uint32_t v; (v = run.turn.load(std::memory_order_acquire)) != i;)
        run.turn.wait(v, std::memory_order_acquire);
}

void pass_turn(uint32_t i)
{
    run.turn.store(i + 1, std::memory_order_release);
    run.turn.notify_all();
}

void stop_at(uint32_t i)
{
    uint32_t s = run.stop.load();
    while (i < s && !run.stop.compare_exchange_weak(s, i)) {
    }
}

// Piece i, whose turn it is, ends the run with a read error: nothing from it on is
// written.
void fail_at(uint32_t i, int error)
{
    run.read_error.store(error);
    stop_at(i);
}

// Makes the output of piece i, [offset, offset + n), from its window; false when the
// window could not be mapped, with errno saying why.
bool make_piece(Worker &w, uint32_t i, off_t offset, size_t n)
{
    pthread_mutex_lock(&run.windows_lock);
    SharedWindow *sw = window_of(i / run.window_pieces);
    pthread_mutex_unlock(&run.windows_lock);
    if (!sw)
        return false;
    off_t from =
        run.start + (off_t)(i / run.window_pieces) * (off_t)run.window_pieces * (off_t)run.piece;
    run.kernel->make(w.memory, sw->m.data + (offset - from), n);
    piece_made(*sw);
    return true;
}

void work_pieces(Worker &w)
{
    for (uint32_t i; (i = run.next_piece.fetch_add(1)) < run.pieces;) {
        off_t offset = run.start + (off_t)i * (off_t)run.piece;
        size_t n = std::min((size_t)(run.end - offset), run.piece);
        bool made = i < run.stop.load() && make_piece(w, i, offset, n);
        int error = errno;
        if (!made && (error == ENOMEM || error == EAGAIN))
            stop_at(i);
        wait_for_turn(i);
        if (i >= run.stop.load()) {
            pass_turn(i);  // left to the caller, and so is every piece after it
            return;
        }
        if (!made)
            fail_at(i, error);  // after every piece before it is out
        else if (pass_mapped_through(*run.input, offset + (off_t)n))
            run.kernel->write(w.memory);
        else
            fail_at(i, EIO);  // cut short: what was read past its new end may be zeros
        pass_turn(i);
    }
}

void *work(void *arg)
{
    run.working.fetch_add(1);
    work_pieces(*static_cast<Worker *>(arg));
    if (run.working.fetch_sub(1) == 1)
        run.working.notify_all();
    for (int v; (v = run.working.load()) > 0;)
        run.working.wait(v);
    return nullptr;
}

}  // namespace

bool run_pieces_in_order(InputSource &input, int count, size_t piece, const PieceKernel &kernel)
{
    if (mapped_left(input) == 0 || piece == 0)
        return false;
    run.input = &input;
    run.kernel = &kernel;
    run.start = input.next;
    run.end = input.end;
    run.piece = piece;
    run.pieces = (uint32_t)(((size_t)(run.end - run.start) + piece - 1) / piece);
    run.next_piece.store(0);
    run.turn.store(no_turn);
    run.stop.store(run.pieces);
    run.read_error.store(0);
    run.working.store(0);
    run.window_pieces = (uint32_t)std::clamp(window_size / piece, size_t{1}, size_t{run.pieces});
    for (SharedWindow &sw : run.windows)
        sw = SharedWindow{};

    pthread_t threads[piece_mappers];
    void *workers[piece_mappers];
    int ready = 0;  // no more memory now: go on with the workers there are
    while (ready < std::min(count, piece_mappers) && (workers[ready] = new_worker()))
        ready++;
    int started = start_workers(threads, ready, work, workers, kernel.thread_name);
    for (int t = started; t < ready; t++)
        munmap(workers[t], worker_size());
    if (started == 0)
        return false;
    pass_turn(no_turn);  // to piece 0

    join_workers(threads, started);
    for (SharedWindow &sw : run.windows)  // of pieces left to the caller
        if (sw.live)
            unmap_piece(sw.m, slot_of(sw));
    for (int t = 0; t < started; t++)
        munmap(workers[t], worker_size());
    if (int error = run.read_error.load())
        fail_reading(error);
    off_t done = run.start + (off_t)run.stop.load() * (off_t)piece;
    skip_mapped(input, std::min(done, run.end));
    return true;
}
