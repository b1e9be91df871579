#include "pack_threads.h"

#include "blockio.h"
#include "debug.h"
#include "pack_parallel.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

namespace {

constexpr size_t piece_size = size_t{1} << 20;
constexpr int most_workers = 4;
// Below this many mapped bytes the threads cost more than they save.
constexpr size_t threaded_minimum = size_t{4} << 20;

// Each worker packs a piece into its own buffer and writes it out itself when its turn
// comes, so the packed bytes go into the output from the cache of the core that made
// them: copied in from another core's cache, they went into a pipe markedly slower.
struct Worker {
    int window_slot;  // its own live window, for the bus error handler
    PackedPiece piece;
    unsigned char body[piece_bound(piece_size)];
};

constexpr uint32_t no_turn = ~uint32_t{0};

struct Job {
    const InputSource *input = nullptr;
    int out_fd = 1;
    PackState *pending = nullptr;  // the open run, joined on by whoever has the turn
    off_t start = 0, end = 0;      // the mapped bytes still to pack
    uint32_t pieces = 0;
    std::atomic<uint32_t> next_piece{0};
    // The piece whose turn it is to be written; none until every worker has started.
    std::atomic<uint32_t> turn{no_turn};
};

Worker workers[most_workers];
Job job;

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

void *pack_pieces(void *arg)
{
    Worker &w = *static_cast<Worker *>(arg);
    for (;;) {
        uint32_t i = job.next_piece.fetch_add(1);
        if (i >= job.pieces)
            return nullptr;
        off_t offset = job.start + (off_t)i * (off_t)piece_size;
        size_t n =
            (size_t)(job.end - offset) < piece_size ? (size_t)(job.end - offset) : piece_size;
        MappedPiece m = map_piece(*job.input, offset, n, w.window_slot);
        int error = errno;
        bool mapped = m.base != nullptr;
        if (mapped) {
            w.piece = pack_piece(m.data, n, w.body);
            unmap_piece(m, w.window_slot);
        }
        wait_for_turn(i);
        if (!mapped) {
            errno = error;
            err_sys("read error");  // after every piece before it is out
        }
        unsigned char head[join_bound];
        write_all(job.out_fd, head, join_piece(*job.pending, w.piece, head));
        write_all(job.out_fd, w.body, w.piece.body_size);
        pass_turn(i);
    }
}

// Every signal from outside is held off the workers, so that handlers and the rest reach
// the main thread as in a program of one thread. A signal that a worker's own act raises
// stays with it, as it would with one thread: a fault, and SIGPIPE and SIGXFSZ from its
// write.
sigset_t worker_mask()
{
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGPIPE, SIGXFSZ})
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

bool pack_mapped_on_threads(InputSource &input, PackState &pending, int out_fd, int count)
{
    job.input = &input;
    job.out_fd = out_fd;
    job.pending = &pending;
    job.start = input.next;
    job.end = input.end;
    job.pieces = (uint32_t)(((size_t)(job.end - job.start) + piece_size - 1) / piece_size);

    pthread_t threads[most_workers];
    int started = 0;
    sigset_t mask = worker_mask(), old;
    pthread_sigmask(SIG_SETMASK, &mask, &old);
    for (; started < count && started < most_workers; started++) {
        workers[started].window_slot = started + 1;
        if (pthread_create(&threads[started], nullptr, pack_pieces, &workers[started]) != 0)
            break;  // no more threads now: go on with those there are
        pthread_setname_np(threads[started], "packer");  // for ps and top; best effort
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started == 0)
        return false;
    pass_turn(no_turn);  // to piece 0

    for (int t = 0; t < started; t++)
        pthread_join(threads[t], nullptr);
    skip_mapped(input, job.end);
    return true;
}
