#include "overlapped_output.h"

#include "blockio.h"
#include "cgroup_limits.h"
#include "debug.h"
#include "output_kind.h"
#include "worker_threads.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace {

// Four buffers: the tool runs up to three ahead of the writer.
constexpr uint32_t ring_slots = 4;
// The writer thread starts once this much has been written on one thread: below it, the
// thread's start (some 0.5 ms) costs more than the overlap saves.
constexpr size_t overlap_after = size_t{1} << 20;

// The waits block in the kernel (a mutex and condition variables): a spinning wait takes
// the processor from the other side. These have no destructor, so an exit while the
// writer waits never waits for it.
pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t buffer_handed = PTHREAD_COND_INITIALIZER;
pthread_cond_t buffer_written = PTHREAD_COND_INITIALIZER;

struct Ring {
    int fd = 1;
    size_t buffer_size = 0;
    unsigned char *direct = nullptr;  // the caller's buffer, for the write on one thread
    unsigned char *memory = nullptr;  // ring_slots buffers, one after the other
    pthread_t thread{};
    bool may_overlap = false;  // a regular file, no writer tried yet
    size_t written_alone = 0;  // bytes written on one thread so far
    size_t taken = 0;          // bytes committed or written through output_write
    bool threaded = false;     // a writer thread runs
    uint32_t current = 0;      // the tool's: the count of the buffer it fills
    size_t fill = 0;           // bytes committed to it
    // Under ring_lock. Counts run on modulo 2^32, which ring_slots divides.
    size_t size[ring_slots] = {};  // bytes handed over in each buffer
    uint32_t handed = 0;           // buffers handed over
    uint32_t written = 0;          // buffers written
    bool closing = false;          // no more buffers come
    bool writer_waits = false, tool_waits = false;
    int failure = 0;  // errno of the failed write
    std::atomic<bool> failed{false};
};

Ring ring;

unsigned char *buffer(uint32_t count)
{
    return ring.memory + (count % ring_slots) * ring.buffer_size;
}

// 0, or the errno of the write that failed; a write that moves nothing is an I/O error,
// as write_all has it.
int write_fully(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0)
            return errno;
        if (done == 0)
            return EIO;
        p += done;
        n -= (size_t)done;
    }
    return 0;
}

// The writer thread: writes the buffers in the order handed over, until the tool closes
// the ring or a write fails.
void *write_buffers(void *)
{
    pthread_mutex_lock(&ring_lock);
    for (;;) {
        while (ring.written == ring.handed && !ring.closing) {
            ring.writer_waits = true;
            pthread_cond_wait(&buffer_handed, &ring_lock);
            ring.writer_waits = false;
        }
        if (ring.written == ring.handed)
            break;
        uint32_t count = ring.written;
        size_t n = ring.size[count % ring_slots];
        pthread_mutex_unlock(&ring_lock);
        int error = write_fully(ring.fd, buffer(count), n);
        pthread_mutex_lock(&ring_lock);
        if (error != 0) {
            ring.failure = error;
            ring.failed.store(true, std::memory_order_relaxed);
        } else {
            ring.written++;
        }
        if (ring.tool_waits)
            pthread_cond_signal(&buffer_written);
        if (error != 0)
            break;  // nothing after the failed write is written
    }
    pthread_mutex_unlock(&ring_lock);
    return nullptr;
}

// The writer has stopped at the failed write and ends: it is joined first, as every
// thread that ended is.
[[noreturn]] void report_failed_write()
{
    pthread_join(ring.thread, nullptr);
    ring.threaded = false;
    errno = ring.failure;
    err_sys("write error");
}

void hand_over()
{
    pthread_mutex_lock(&ring_lock);
    ring.size[ring.current % ring_slots] = ring.fill;
    ring.handed = ++ring.current;
    if (ring.writer_waits)
        pthread_cond_signal(&buffer_handed);
    pthread_mutex_unlock(&ring_lock);
    ring.fill = 0;
}

// Waits until the writer has written every buffer handed over but the last `behind`;
// false when a write failed first.
bool wait_for_writer(uint32_t behind)
{
    pthread_mutex_lock(&ring_lock);
    while (ring.failure == 0 && ring.handed - ring.written > behind) {
        ring.tool_waits = true;
        pthread_cond_wait(&buffer_written, &ring_lock);
        ring.tool_waits = false;
    }
    bool ok = ring.failure == 0;
    pthread_mutex_unlock(&ring_lock);
    return ok;
}

// At an exit before finish_output: what was committed goes out first, as with one thread.
void write_what_was_committed()
{
    if (!ring.threaded || ring.failed.load(std::memory_order_relaxed))
        return;
    if (ring.fill > 0)
        hand_over();
    (void)wait_for_writer(0);
}

// Gives the output a writer thread, or leaves it on one thread when none can be had, or
// when its buffers would not fit well inside the memory the process's control group
// leaves it (half of that room at most, as the workers' buffers).
void start_writer()
{
    ring.may_overlap = false;
    if (usable_processors() < 2)
        return;
    size_t room = memory_room();
    if (room != SIZE_MAX && room / 2 < ring_slots * ring.buffer_size)
        return;
    if (atexit(write_what_was_committed) != 0)
        return;  // an exit could then lose what was committed
    ring.memory = static_cast<unsigned char *>(malloc(ring_slots * ring.buffer_size));
    if (!ring.memory)
        return;
    void *none[1] = {nullptr};
    ring.threaded = start_workers(&ring.thread, 1, write_buffers, none, "writer") == 1;
    if (!ring.threaded) {
        free(ring.memory);
        ring.memory = nullptr;
    }
}

}  // namespace

void start_output(int fd, unsigned char *buffer, size_t size)
{
    // Anew for each output, so that a process (a test, a fuzzer) may start one after
    // another has finished.
    ring.fd = fd;
    ring.direct = buffer;
    ring.buffer_size = size;
    ring.may_overlap = output_kind(fd) == OutputKind::file;  // and processors, asked later
    ring.written_alone = 0;
    ring.current = ring.handed = ring.written = 0;
    ring.fill = 0;
    ring.closing = false;
    ring.failure = 0;
    ring.failed.store(false);
}

OutputSpace output_space(size_t need)
{
    if (!ring.threaded)
        return {ring.direct, ring.buffer_size};
    if (ring.buffer_size - ring.fill < need)
        hand_over();
    if (ring.fill == 0) {
        if (!wait_for_writer(ring_slots - 1))
            report_failed_write();
    } else if (ring.failed.load(std::memory_order_relaxed)) {
        report_failed_write();
    }
    return {buffer(ring.current) + ring.fill, ring.buffer_size - ring.fill};
}

void output_commit(size_t n)
{
    ring.taken += n;
    if (!ring.threaded) {
        write_all(ring.fd, ring.direct, n);
        ring.written_alone += n;
        if (ring.may_overlap && ring.written_alone >= overlap_after)
            start_writer();
        return;
    }
    ring.fill += n;
    if (ring.fill == ring.buffer_size)
        hand_over();
}

void drain_output()
{
    if (!ring.threaded)
        return;
    if (ring.fill > 0)
        hand_over();
    if (!wait_for_writer(0))
        report_failed_write();
}

void output_write(const void *data, size_t n)
{
    drain_output();
    write_all(ring.fd, data, n);
    ring.taken += n;
}

size_t output_written()
{
    return ring.taken;
}

void finish_output()
{
    if (!ring.threaded)
        return;
    drain_output();
    pthread_mutex_lock(&ring_lock);
    ring.closing = true;
    pthread_cond_signal(&buffer_handed);
    pthread_mutex_unlock(&ring_lock);
    pthread_join(ring.thread, nullptr);
    ring.threaded = false;
    free(ring.memory);
    ring.memory = nullptr;
}
