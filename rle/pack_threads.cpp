#include "pack_threads.h"

#include "blockio.h"
#include "debug.h"
#include "pack_parallel.h"
#include "wrappers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int most_workers = piece_mappers;
// Below this many mapped bytes the threads cost more than they save.
constexpr size_t threaded_minimum = size_t{4} << 20;

// Each worker packs a piece into its own buffer and writes it out itself when its turn
// comes, so the packed bytes go into the output from the cache of the core that made
// them: copied in from another core's cache, they went into a pipe markedly slower. The
// items its head closes go in front of the body, so that the piece is one write.
struct Worker {
    int window_slot;  // its own live window, for the bus error handler
    PackedPiece piece;
    unsigned char out[join_bound + piece_bound(largest_piece)];
};

constexpr uint32_t no_turn = ~uint32_t{0};

struct Job {
    const InputSource *input = nullptr;
    int out_fd = 1;
    PackState *pending = nullptr;  // the open run, joined on by whoever has the turn
    off_t start = 0, end = 0;      // the mapped bytes still to pack
    size_t piece = 0;
    uint32_t pieces = 0;
    std::atomic<uint32_t> next_piece{0};
    // The piece whose turn it is to be written; none until every worker has started.
    std::atomic<uint32_t> turn{no_turn};
    // The first piece not to be written: it and all after it are left to the serial
    // loop when it could not be mapped for want of memory, or end the run with a read
    // error once the threads are joined (so that no worker is inside a mapping then,
    // where a fault would report the error a second time).
    std::atomic<uint32_t> stop{0};
    std::atomic<int> read_error{0};  // errno of that read error; 0 for none
    // Workers not done yet. One with no piece left waits until none is, so that no
    // worker has ended while another may still fault on a mapping and end the process
    // from the bus error handler: ThreadSanitizer would take those threads, ended and
    // not joined, for leaked.
    std::atomic<int> working{0};
};

Job job;

// A worker's buffer is mapped only when it starts, so that a run with no threads, or
// one under a tight limit on address space, needs none of them.
Worker *new_worker(int window_slot)
{
    void *p =
        mmap(nullptr, sizeof(Worker), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    Worker *w = static_cast<Worker *>(p);
    w->window_slot = window_slot;
    return w;
}

void wait_for_turn(uint32_t i)
{
    for (uint32_t v; (v = job.turn.load(std::memory_order_acquire)) != i;)
        job.turn.wait(v, std::memory_order_acquire);
}

void pass_turn(uint32_t i)
{
    job.turn.store(i + 1, std::memory_order_release);
    job.turn.notify_all();
}

void stop_at(uint32_t i)
{
    uint32_t s = job.stop.load();
    while (i < s && !job.stop.compare_exchange_weak(s, i)) {
    }
}

// Maps the piece [offset, offset + n) and packs it into w; false when it could not be
// mapped, with errno saying why.
bool pack_mapped_piece(Worker &w, off_t offset, size_t n)
{
    MappedPiece m = map_piece(*job.input, offset, n, w.window_slot);
    if (!m.base)
        return false;
    w.piece = pack_piece(m.data, n, w.out + join_bound);
    unmap_piece(m, w.window_slot);
    return true;
}

// Piece i, whose turn it is, ends the run with a read error: nothing from it on is
// written.
void fail_at(uint32_t i, int error)
{
    job.read_error.store(error);
    stop_at(i);
}

// The one step by which a packed piece reaches the output, taken in the pieces' order:
// the file must still hold the bytes it was packed from, which were read by now (else
// false, and nothing is written); the descriptor's offset moves past them; then the
// items that the piece's head closes on the pending run, and its body.
bool write_piece(Worker &w, off_t piece_end)
{
    if (!still_held(*job.input, piece_end))
        return false;
    Lseek(job.input->fd, piece_end, SEEK_SET);  // where read() would have left it
    unsigned char head[join_bound];
    size_t k = join_piece(*job.pending, w.piece, head);
    unsigned char *at = w.out + join_bound - k;
    memcpy(at, head, k);
    write_all(job.out_fd, at, k + w.piece.body_size);
    return true;
}

void pack_pieces(Worker &w)
{
    for (uint32_t i; (i = job.next_piece.fetch_add(1)) < job.pieces;) {
        off_t offset = job.start + (off_t)i * (off_t)job.piece;
        size_t n = std::min((size_t)(job.end - offset), job.piece);
        bool packed = i < job.stop.load() && pack_mapped_piece(w, offset, n);
        int error = errno;
        if (!packed && (error == ENOMEM || error == EAGAIN))
            stop_at(i);
        wait_for_turn(i);
        if (i >= job.stop.load()) {
            pass_turn(i);  // left to the serial loop, and so is every piece after it
            return;
        }
        if (!packed)
            fail_at(i, error);  // after every piece before it is out
        else if (!write_piece(w, offset + (off_t)n))
            fail_at(i, EIO);  // cut short: what was read past its new end may be zeros
        pass_turn(i);
    }
}

void *work(void *arg)
{
    job.working.fetch_add(1);
    pack_pieces(*static_cast<Worker *>(arg));
    if (job.working.fetch_sub(1) == 1)
        job.working.notify_all();
    for (int v; (v = job.working.load()) > 0;)
        job.working.wait(v);
    return nullptr;
}

// Every signal from outside is held off the workers, so that handlers and the rest reach
// the main thread as in a program of one thread. A signal that a worker's own act raises
// stays with it, as it would with one thread: a fault or a trap, an abort, a refused
// system call, and SIGPIPE and SIGXFSZ from its write.
sigset_t worker_mask()
{
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGPIPE, SIGXFSZ})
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

bool output_is_pipe(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool threads_pay_into_pipe(size_t in, size_t out)
{
    // One thread packs about 5 GB/s of input and a pipe takes some 2.4 GB/s from it,
    // against 1.7 GB/s from four: the threads are ahead once the output is a third of
    // the input or less, where one thread is held by its packing and not by the pipe.
    return out * 3 <= in;
}

int packing_workers(size_t left, int cpus)
{
    if (left < threaded_minimum || cpus < 2)
        return 0;
    return cpus < most_workers ? cpus : most_workers;
}

bool pack_mapped_on_threads(InputSource &input, PackState &pending, int out_fd, int count,
                            size_t piece)
{
    if (mapped_left(input) == 0)
        return false;
    piece = std::clamp(piece, size_t{1}, largest_piece);
    job.input = &input;
    job.out_fd = out_fd;
    job.pending = &pending;
    job.start = input.next;
    job.end = input.end;
    job.piece = piece;
    job.pieces = (uint32_t)(((size_t)(job.end - job.start) + piece - 1) / piece);
    job.next_piece.store(0);
    job.turn.store(no_turn);
    job.stop.store(job.pieces);
    job.read_error.store(0);
    job.working.store(0);

    pthread_t threads[most_workers];
    Worker *workers[most_workers];
    int started = 0;
    sigset_t mask = worker_mask(), old;
    pthread_sigmask(SIG_SETMASK, &mask, &old);
    for (; started < count && started < most_workers; started++) {
        // No more memory or threads now: go on with the workers there are.
        if (!(workers[started] = new_worker(started + 1)))
            break;
        if (pthread_create(&threads[started], nullptr, work, workers[started]) != 0) {
            munmap(workers[started], sizeof(Worker));
            break;
        }
        pthread_setname_np(threads[started], "packer");  // for ps and top; best effort
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started == 0)
        return false;
    pass_turn(no_turn);  // to piece 0

    for (int t = 0; t < started; t++) {
        pthread_join(threads[t], nullptr);
        munmap(workers[t], sizeof(Worker));
    }
    if (int error = job.read_error.load()) {
        errno = error;
        err_sys("read error");
    }
    off_t done = job.start + (off_t)job.stop.load() * (off_t)piece;
    skip_mapped(input, std::min(done, job.end));
    return true;
}
