#include "piece_engine.h"

#include "cgroup_limits.h"
#include "cleanup.h"
#include "engine_check.h"
#include "overlapped_output.h"
#include "word_wait.h"
#include "worker_threads.h"
#include "wrappers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sys/mman.h>

namespace {

constexpr uint32_t no_window = ~uint32_t{0};  // the index of a window being unmapped
constexpr uint32_t no_piece = ~uint32_t{0};
constexpr uint32_t not_ready = ~uint32_t{0};
constexpr uint32_t most_buffers_per_worker = 4;
constexpr uint32_t most_buffers = most_buffers_per_worker * piece_mappers;

// A window of the mapped part: from the cut of its first piece to the end of its last
// piece and the kernel's overhang past it, so that every piece in it, and the search
// for where the next one starts, find their bytes there. It is unmapped once nobody
// reads it, unless a piece of it was taken by its own worker and some are still to be
// taken: the window of the next piece to be taken, which is read again at once.
//
// Why the windows, one for each worker, never run out: a worker reads one window at a
// time (it lets go of a piece's window before it reads the next piece), so no more
// windows have readers than there are workers. A window with no reader stays only as
// the window of the next piece to be taken; the worker that let go of it last took
// that next piece at once, with no wait between, and reads it again. So a worker that
// waits for a free window while every one is live waits only for one whose readers are
// working, and a worker that reads never waits for the turn of a group after its own.
struct SharedWindow {
    bool live = false;
    bool mapping = false;  // being mapped, by the worker that found it first
    uint32_t index = 0;
    off_t offset = 0;  // of its first byte
    MappedPiece m;
    uint32_t readers = 0;
    bool taken = false;  // a piece of it taken by its own worker
};

// An output buffer and the group made into it.
struct OutputSlot {
    // The group's first piece once it is made and waits to be written; not_ready while
    // the buffer is free or being made into.
    std::atomic<uint32_t> ready{not_ready};
    bool in_use = false;
    uint32_t first = 0, after = 0;
    off_t start = 0, end = 0;  // the input bytes the group was made from
    off_t held_to = 0;         // the end of all the bytes read to make it
    int error = 0;             // why a piece that joined it could not be read
    bool has_turn = false;     // part of it is out: its worker holds the turn
    void *buffer = nullptr;
};

struct Run {
    const InputSource *input = nullptr;
    const PieceKernel *kernel = nullptr;
    off_t start = 0, end = 0;  // the mapped bytes still to work
    size_t piece = 0;
    uint32_t pieces = 0;
    uint32_t window_pieces = 1;
    uint32_t slot_count = 0;
    OutputSlot slots[most_buffers];
    std::atomic<uint32_t> next_piece{0};
    // The first piece of the next group to be written. Only grows; it jumps to `pieces`
    // once it reaches `stop`, since nothing from there on is written.
    std::atomic<uint32_t> turn{0};
    std::atomic<uint32_t> open{0};     // every worker has started: writing may begin
    std::atomic<bool> writing{false};  // a thread is writing the ready groups in turn
    // No group that starts at or after this piece begins to be written; why (0: left
    // to the caller, which reads on with read()).
    std::atomic<uint32_t> stop{0};
    int stop_error = 0;
    pthread_mutex_t stop_lock = PTHREAD_MUTEX_INITIALIZER;
    // Touched only by the thread that holds the turn.
    off_t written_end = 0;
    uint32_t written_to = 0;  // the piece after the last group written
    size_t bytes_out = 0;
    // Workers not done yet. One with no piece left waits until none is, so that no
    // worker has ended while another may still fault on a mapping and end the process
    // from the bus error handler: ThreadSanitizer would take those threads, ended and
    // not joined, for leaked.
    std::atomic<int> working{0};
    // pthread's, which need no destructor: a worker whose write fails ends the process
    // through exit while the others may still wait here.
    pthread_mutex_t windows_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t window_changed = PTHREAD_COND_INITIALIZER;
    SharedWindow windows[piece_mappers];
};

Run run;

off_t cut_of(uint32_t k)
{
    return std::min(run.start + (off_t)k * (off_t)run.piece, run.end);
}

// ---- turns

// Nothing is written before every worker has started.
void wait_until_open()
{
    while (run.open.load(std::memory_order_acquire) == 0)
        wait_while_equal(run.open, 0u);
}

void wait_for_turn(uint32_t i)
{
    wait_until_open();
    for (uint32_t v; (v = run.turn.load(std::memory_order_acquire)) < i;)
        wait_while_equal(run.turn, v);
}

void raise_turn(uint32_t to)
{
    uint32_t t = run.turn.load();
    while (t < to && !run.turn.compare_exchange_weak(t, to)) {
    }
}

// The turn passes to piece `to`; once it reaches the stop, every worker waiting for a
// turn after it is let go.
void pass_turn(uint32_t to)
{
    raise_turn(to);
    if (run.turn.load() >= run.stop.load())
        raise_turn(run.pieces);
    wake_all_waiters(run.turn);
}

// No group from piece k on begins to be written; `error` is why. Want of memory to map
// (ENOMEM, EAGAIN) is no error: the caller goes on with read() from the end of the last
// group written.
void stop_at(uint32_t k, int error)
{
    pthread_mutex_lock(&run.stop_lock);
    if (k < run.stop.load()) {
        run.stop.store(k);
        run.stop_error = error == ENOMEM || error == EAGAIN ? 0 : error;
    }
    pthread_mutex_unlock(&run.stop_lock);
    pass_turn(0);
}

// Whether the group at `first`, whose turn it is, may be written: once begun, a group
// is written to its end whatever stops after.
bool may_begin(uint32_t first)
{
    pthread_mutex_lock(&run.stop_lock);
    bool ok = first < run.stop.load();
    pthread_mutex_unlock(&run.stop_lock);
    return ok;
}

// ---- windows

// The piece after the last of window `index`.
uint32_t window_after(uint32_t index)
{
    return std::min((index + 1) * run.window_pieces, run.pieces);
}

int slot_of(const SharedWindow &w)
{
    return 1 + (int)(&w - run.windows);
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
        off_t from = cut_of(index * run.window_pieces);
        off_t to = std::min(cut_of(window_after(index)) + (off_t)run.kernel->overhang, run.end);
        *free = SharedWindow{true, true, index, from, MappedPiece{}, 0, false};
        pthread_mutex_unlock(&run.windows_lock);
        MappedPiece m = map_piece(*run.input, from, (size_t)(to - from), slot_of(*free));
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

// Piece k's bytes into task, read by its own worker (`taking`) or by one whose group
// reads on into it; false, with errno saying why, when its window cannot be mapped.
bool read_piece(PieceTask &task, uint32_t k, bool taking)
{
    pthread_mutex_lock(&run.windows_lock);
    SharedWindow *w = window_of(k / run.window_pieces);
    if (!w) {
        int error = errno;
        pthread_mutex_unlock(&run.windows_lock);
        task.reading = no_piece;
        errno = error;
        return false;
    }
    w->readers++;
    w->taken = w->taken || taking;
    off_t at = cut_of(k);
    const unsigned char *data = w->m.data + (at - w->offset);
    size_t readable = (size_t)(w->m.base + w->m.length - data);
    pthread_mutex_unlock(&run.windows_lock);
    task.bytes = {data, (size_t)(cut_of(k + 1) - at), readable};
    task.reading = k;
    return true;
}

void done_reading(PieceTask &task)
{
    if (task.reading == no_piece)
        return;
    uint32_t index = task.reading / run.window_pieces;
    task.reading = no_piece;
    pthread_mutex_lock(&run.windows_lock);
    for (SharedWindow &w : run.windows) {
        if (!w.live || w.index != index || w.mapping)
            continue;
        ENGINE_ASSERT(w.readers > 0);
        if (--w.readers == 0 && (!w.taken || run.next_piece.load() >= window_after(index))) {
            // Unmapped with the lock let go: an unmapping stops the other processors to
            // flush their address caches, and no worker should wait on the lock
            // meanwhile. The window is neither found nor free until it is done.
            w.index = no_window;
            pthread_mutex_unlock(&run.windows_lock);
            unmap_piece(w.m, slot_of(w));
            pthread_mutex_lock(&run.windows_lock);
            w.live = false;
            pthread_cond_broadcast(&run.window_changed);
        }
        break;
    }
    pthread_mutex_unlock(&run.windows_lock);
}

// ---- writing in turn

OutputSlot &slot_for(uint32_t k)
{
    return run.slots[k % run.slot_count];
}

// The file still holds every byte read to make what is about to be written; else the
// run ends with the read error, at this group.
bool still_holds(uint32_t first, off_t held_to)
{
    if (still_held(*run.input, held_to))
        return true;
    stop_at(first, EIO);  // cut short: what was read past its new end may be zeros
    return false;
}

size_t write_buffer(void *buffer)
{
    size_t n = run.kernel->write(buffer);
    run.bytes_out += n;
    return n;
}

void free_slot(OutputSlot &s)
{
    s.in_use = false;
    s.ready.store(not_ready);
}

// Writes the made group in slot s, whose turn it is, and passes the turn on.
void write_group(OutputSlot &s)
{
    ENGINE_ASSERT(run.turn.load() == s.first && s.in_use);
    bool begun = s.has_turn || may_begin(s.first);
    if (begun && still_holds(s.first, s.held_to)) {
        ENGINE_CHECK(s.first == run.written_to);   // every group once, in order
        ENGINE_CHECK(s.start == run.written_end);  // where the group before it ended
        Lseek(run.input->fd, s.end, SEEK_SET);     // where read() would have left it
        write_buffer(s.buffer);
        run.written_end = s.end;
        run.written_to = s.after;
        if (s.error)
            stop_at(s.after, s.error);
    }
    uint32_t after = s.after;
    free_slot(s);
    pass_turn(after);
}

// Writes every group that is ready in turn, from the turn on, unless another thread is
// at it; a group made ready while that thread lets go is seen by its second look.
void write_ready()
{
    wait_until_open();
    for (;;) {
        if (run.writing.exchange(true))
            return;
        for (uint32_t t; (t = run.turn.load()) < run.pieces && slot_for(t).ready.load() == t;)
            write_group(slot_for(t));
        run.writing.store(false);
        uint32_t t = run.turn.load();
        if (t >= run.pieces || slot_for(t).ready.load() != t)
            return;
    }
}

// The bytes a group made so far came from: the pieces read, and the overhang past them.
off_t read_so_far(uint32_t last_read)
{
    return std::min(cut_of(last_read + 1) + (off_t)run.kernel->overhang, run.end);
}

// ---- the workers

// Waits until slot k's buffer is free: the group that had it is out. False when the run
// stopped before piece k meanwhile.
bool wait_for_slot(uint32_t k)
{
    if (k >= run.slot_count)
        wait_for_turn(k - run.slot_count + 1);
    return k < run.stop.load();
}

void finish_group(PieceTask &task, OutputSlot &s)
{
    uint32_t last_read = task.after - 1;
    done_reading(task);
    s.first = task.first;
    s.after = task.after;
    s.start = cut_of(task.first) + (off_t)task.from;
    s.end = std::min(cut_of(task.after) + (off_t)task.end, run.end);
    s.held_to = read_so_far(last_read);
    s.error = task.error;
    s.has_turn = task.has_turn;
    ENGINE_ASSERT(task.after > task.first && task.after <= run.pieces && s.start <= s.end);
    if (s.has_turn) {
        write_group(s);
    } else if (run.kernel->buffers_per_worker == 1) {
        wait_for_turn(task.first);
        if (run.turn.load() == task.first)
            write_group(s);
        else
            free_slot(s);  // the run stopped before it
        return;
    } else {
        s.ready.store(task.first);
    }
    write_ready();
}

void work_piece(uint32_t k)
{
    PieceTask task{};
    task.first = k;
    if (!read_piece(task, k, true)) {
        stop_at(k, errno);
        return;
    }
    task.from =
        k > 0 && run.kernel->start ? run.kernel->start(task.bytes.data, task.bytes.readable) : 0;
    if (task.from == no_start) {  // made by the worker of the piece before
        // Unless the bytes judged were not the file's: cut short meanwhile within its last
        // page, they read as zeros, and the group before may have found a start here in
        // the bytes it read first. Then nobody makes this piece, and the run must end
        // with the read error here.
        off_t judged = std::min(cut_of(k) + (off_t)task.bytes.readable, run.end);
        done_reading(task);
        still_holds(k, judged);
        return;
    }
    ENGINE_ASSERT(task.from <= task.bytes.size);
    if (!wait_for_slot(k)) {
        done_reading(task);
        return;
    }
    OutputSlot &s = slot_for(k);
    ENGINE_ASSERT(!s.in_use && s.ready.load() == not_ready);  // free before it is reused
    s.in_use = true;
    task.buffer = s.buffer;
    task.after = k + 1;
    task.end = 0;
    run.kernel->make(task);
    if (task.given_up) {
        done_reading(task);
        free_slot(s);
        return;
    }
    finish_group(task, s);
}

void *work(void *)
{
    run.working.fetch_add(1);
    for (uint32_t k; (k = run.next_piece.fetch_add(1)) < run.pieces;)
        if (k < run.stop.load())
            work_piece(k);
    if (run.working.fetch_sub(1) == 1)
        wake_all_waiters(run.working);
    for (int v; (v = run.working.load()) > 0;)
        wait_while_equal(run.working, v);
    return nullptr;
}

// Buffers lie a whole number of cache lines apart: aligned for any record a kernel keeps
// in them, and never sharing a line that two workers write.
size_t buffer_stride()
{
    constexpr size_t line = 64;
    return (run.kernel->buffer_size + line - 1) / line * line;
}

// Each worker's buffers, mapped when the run starts, so that a run with no threads, or
// one under a tight limit on address space, needs none of them. Returns the workers
// that have buffers: fewer when memory runs out.
int map_buffers(int workers, void **chunks)
{
    const PieceKernel &k = *run.kernel;
    size_t chunk = buffer_stride() * k.buffers_per_worker;
    int mapped = 0;
    for (; mapped < workers; mapped++) {
        void *p = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            break;
        chunks[mapped] = p;
        for (uint32_t b = 0; b < k.buffers_per_worker; b++) {
            OutputSlot &s = run.slots[(uint32_t)mapped * k.buffers_per_worker + b];
            free_slot(s);
            s.buffer = static_cast<unsigned char *>(p) + b * buffer_stride();
        }
    }
    run.slot_count = (uint32_t)mapped * k.buffers_per_worker;
    return mapped;
}

// Of `wanted` workers, those whose buffers and windows fit well inside the memory the
// process's control group leaves it: half of that room at most, so that the serial
// reader, the output's buffers and the page cache keep the rest. A worker costs its
// buffers and, while it works in one, a window of the input, whose pages are charged to
// the group as they are read in.
int affordable_workers(int wanted, const PiecePlan &plan)
{
    size_t room = memory_room();
    if (room == SIZE_MAX)
        return wanted;
    size_t window = plan.window_pieces * plan.piece + run.kernel->overhang;
    size_t worker = buffer_stride() * run.kernel->buffers_per_worker + window;
    return (int)std::min(room / 2 / worker, (size_t)wanted);
}

void unmap_buffers(void **chunks, int count)
{
    size_t chunk = buffer_stride() * run.kernel->buffers_per_worker;
    for (int c = 0; c < count; c++)
        munmap(chunks[c], chunk);
}

void start_run(InputSource &input, const PiecePlan &plan, const PieceKernel &kernel)
{
    run.input = &input;
    run.kernel = &kernel;
    run.start = input.next;
    run.end = input.end;
    run.piece = plan.piece;
    run.pieces = (uint32_t)(((size_t)(run.end - run.start) + plan.piece - 1) / plan.piece);
    run.window_pieces = std::clamp(plan.window_pieces, uint32_t{1}, run.pieces);
    run.next_piece.store(0);
    run.turn.store(0);
    run.open.store(0);
    run.writing.store(false);
    run.stop.store(run.pieces);
    run.stop_error = 0;
    run.written_end = run.start;
    run.written_to = 0;
    run.bytes_out = 0;
    run.working.store(0);
    for (SharedWindow &w : run.windows)
        w = SharedWindow{};
}

// The end of a run: every group before the stop is out and the turn went past them all.
void check_end(size_t output_before)
{
    ENGINE_CHECK(run.turn.load() == run.pieces);
    bool stopped = run.stop.load() < run.pieces;
    ENGINE_CHECK(stopped || (run.written_to == run.pieces && run.written_end == run.end));
    ENGINE_CHECK(run.bytes_out == output_written() - output_before);
}

}  // namespace

bool next_piece_bytes(PieceTask &task)
{
    uint32_t k = task.reading + 1;
    ENGINE_ASSERT(task.reading != no_piece && k < run.pieces);
    done_reading(task);
    if (read_piece(task, k, false))
        return true;
    task.error = errno;
    task.after = k;
    task.end = 0;
    return false;
}

bool last_piece(const PieceTask &task)
{
    return task.reading + 1 == run.pieces;
}

bool write_group_so_far(PieceTask &task)
{
    ENGINE_ASSERT(task.reading != no_piece && !task.given_up);
    if (!task.has_turn) {
        wait_for_turn(task.first);
        task.given_up = run.turn.load() != task.first || !may_begin(task.first);
        task.has_turn = !task.given_up;
    }
    task.given_up = task.given_up || !still_holds(task.first, read_so_far(task.reading));
    if (task.given_up)
        return false;
    write_buffer(task.buffer);
    return true;
}

PieceRunEnd run_pieces(InputSource &input, const PiecePlan &plan, const PieceKernel &kernel)
{
    ENGINE_CHECK(plan.piece > 0 && kernel.buffers_per_worker >= 1 &&
                 kernel.buffers_per_worker <= most_buffers_per_worker);
    if (mapped_left(input) == 0)
        return {false, input.next};
    start_run(input, plan, kernel);
    int wanted = std::clamp(plan.workers, 1, piece_mappers);
    int count = affordable_workers(wanted, plan);
    if (count < wanted && count < 2)
        return {false, input.next};  // one thread does as well, in less memory
    void *chunks[piece_mappers];
    int ready = map_buffers(count, chunks);
    pthread_t threads[piece_mappers];
    void *none[piece_mappers] = {};
    int started = start_workers(threads, ready, work, none, kernel.thread_name);
    if (started == 0) {
        unmap_buffers(chunks, ready);
        return {false, input.next};
    }
    size_t output_before = output_written();
    run.open.store(1, std::memory_order_release);
    wake_all_waiters(run.open);

    join_workers(threads, started);
    check_end(output_before);
    for (SharedWindow &w : run.windows)  // of pieces left to the caller
        if (w.live)
            unmap_piece(w.m, slot_of(w));
    unmap_buffers(chunks, ready);
    if (run.stop_error)
        fail_reading(run.stop_error);
    skip_mapped(input, run.written_end);
    return {true, run.written_end};
}
