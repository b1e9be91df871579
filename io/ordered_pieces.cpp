#include "ordered_pieces.h"

#include "cleanup.h"
#include "worker_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

namespace {

constexpr uint32_t no_turn = ~uint32_t{0};

struct Worker {
    int window_slot;  // its own live window, for the bus error handler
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
};

Run run;

size_t worker_size()
{
    return sizeof(Worker) + run.kernel->memory_size;
}

// A worker's memory is mapped only when it starts, so that a run with no threads, or one
// under a tight limit on address space, needs none of it.
Worker *new_worker(int window_slot)
{
    void *p =
        mmap(nullptr, worker_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    Worker *w = static_cast<Worker *>(p);
    w->window_slot = window_slot;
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

// Maps the piece [offset, offset + n) and makes its output; false when it could not be
// mapped, with errno saying why.
bool make_piece(Worker &w, off_t offset, size_t n)
{
    MappedPiece m = map_piece(*run.input, offset, n, w.window_slot);
    if (!m.base)
        return false;
    run.kernel->make(w.memory, m.data, n);
    unmap_piece(m, w.window_slot);
    return true;
}

void work_pieces(Worker &w)
{
    for (uint32_t i; (i = run.next_piece.fetch_add(1)) < run.pieces;) {
        off_t offset = run.start + (off_t)i * (off_t)run.piece;
        size_t n = std::min((size_t)(run.end - offset), run.piece);
        bool made = i < run.stop.load() && make_piece(w, offset, n);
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

    pthread_t threads[piece_mappers];
    void *workers[piece_mappers];
    int ready = 0;  // no more memory now: go on with the workers there are
    while (ready < std::min(count, piece_mappers) && (workers[ready] = new_worker(ready + 1)))
        ready++;
    int started = start_workers(threads, ready, work, workers, kernel.thread_name);
    for (int t = started; t < ready; t++)
        munmap(workers[t], worker_size());
    if (started == 0)
        return false;
    pass_turn(no_turn);  // to piece 0

    join_workers(threads, started);
    for (int t = 0; t < started; t++)
        munmap(workers[t], worker_size());
    if (int error = run.read_error.load())
        fail_reading(error);
    off_t done = run.start + (off_t)run.stop.load() * (off_t)piece;
    skip_mapped(input, std::min(done, run.end));
    return true;
}
