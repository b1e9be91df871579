#include "sift_threads.h"

#include "blockio.h"
#include "debug.h"
#include "sift.h"
#include "wrappers.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

namespace {

// Even, so every piece starts at one parity. Larger pieces mean fewer maps, and fewer
// unmaps that stop the other processors to flush their address caches: on 1 GiB to
// /dev/null 1 MiB took 1.3 to 1.8 of cat's time, 2 MiB 1.1 to 1.4, 4 MiB 0.75. But each
// worker holds its mapped piece and half of it sifted: at 4 MiB four of them took the
// peak resident size to 27 MiB, at 2 MiB to 15 MiB, within the tools' 16 MB.
constexpr size_t piece_size = size_t{2} << 20;
constexpr int most_workers = 4;
// Below this many mapped bytes the threads' start and their first faults cost more than
// they save; at 32 MiB they took 0.84 of one thread's time.
constexpr size_t threaded_minimum = size_t{16} << 20;

struct Worker {
    int window_slot;  // its own live window, for the bus error handler
    unsigned char kept[piece_size / 2];
};

struct Job {
    const InputSource *input = nullptr;
    int out_fd = 1;
    bool odd = false;          // the parity of every piece's first byte
    off_t start = 0, end = 0;  // the mapped bytes to sift
    uint32_t pieces = 0;
    std::atomic<uint32_t> next_piece{0};
    // The errno of a piece that could not be mapped or was cut short while read: nothing
    // from it on is written, and the main thread reports it once every worker is out of
    // its mapping, where a fault would report it a second time.
    std::atomic<int> read_error{0};
};

Worker workers[most_workers];
Job job;

// The turn to write, by piece. The waits block in the kernel: a spinning worker would
// take the processor from the one whose turn it is. No destructors, so an exit while
// workers wait never waits for them.
pthread_mutex_t turn_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turn_passed = PTHREAD_COND_INITIALIZER;
uint32_t turn = 0;

void wait_for_turn(uint32_t i)
{
    pthread_mutex_lock(&turn_lock);
    while (turn != i)
        pthread_cond_wait(&turn_passed, &turn_lock);
    pthread_mutex_unlock(&turn_lock);
}

void pass_turn(uint32_t i)
{
    pthread_mutex_lock(&turn_lock);
    turn = i + 1;
    pthread_cond_broadcast(&turn_passed);
    pthread_mutex_unlock(&turn_lock);
}

void *sift_pieces(void *arg)
{
    Worker &w = *static_cast<Worker *>(arg);
    for (;;) {
        uint32_t i = job.next_piece.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.pieces)
            return nullptr;
        off_t offset = job.start + (off_t)i * (off_t)piece_size;
        size_t n =
            (size_t)(job.end - offset) < piece_size ? (size_t)(job.end - offset) : piece_size;
        MappedPiece m = map_piece(*job.input, offset, n, w.window_slot);
        int error = errno;
        bool mapped = m.base != nullptr;
        size_t kept = 0;
        if (mapped) {
            kept = sift_even(m.data, n, w.kept, job.odd);
            unmap_piece(m, w.window_slot);
        }
        wait_for_turn(i);
        off_t piece_end = offset + (off_t)n;
        if (job.read_error.load() == 0) {
            if (!mapped)
                job.read_error.store(error);
            else if (!still_held(*job.input, piece_end))
                job.read_error.store(
                    EIO);  // cut short: what was read past its end is no byte of it
        }
        if (job.read_error.load() == 0) {
            Lseek(job.input->fd, piece_end, SEEK_SET);  // where read() would have left it
            write_all(job.out_fd, w.kept, kept);
        }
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

bool is_pipe(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

int usable_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

int sifting_workers(size_t left, int cpus, int out_fd)
{
    if (left < threaded_minimum || cpus < 2 || is_pipe(out_fd))
        return 0;
    return cpus < most_workers ? cpus : most_workers;
}

bool sift_mapped_on_threads(InputSource &input, bool &odd, int out_fd, int count)
{
    job.input = &input;
    job.out_fd = out_fd;
    job.odd = odd;
    job.start = input.next;
    job.end = input.end;
    job.pieces = (uint32_t)(((size_t)(job.end - job.start) + piece_size - 1) / piece_size);
    turn = 0;
    job.read_error.store(0);

    pthread_t threads[most_workers];
    int started = 0;
    sigset_t mask = worker_mask(), old;
    pthread_sigmask(SIG_SETMASK, &mask, &old);
    for (; started < count && started < most_workers; started++) {
        workers[started].window_slot = started + 1;
        if (pthread_create(&threads[started], nullptr, sift_pieces, &workers[started]) != 0)
            break;  // no more threads now: go on with those there are
        pthread_setname_np(threads[started], "sifter");  // for ps and top; best effort
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started == 0)
        return false;

    for (int t = 0; t < started; t++)
        pthread_join(threads[t], nullptr);
    if (int error = job.read_error.load()) {
        errno = error;
        err_sys("read error");
    }
    odd ^= ((job.end - job.start) & 1) != 0;
    skip_mapped(input, job.end);
    return true;
}
