// Preloaded into a program under test: counts the bytes that write() on descriptor 1
// reports written, on every thread, and when the program exits writes the total in
// decimal to the file COUNT_OUTPUT_FILE, so that a test can weigh an output it sends to
// /dev/null. A program killed or ended by a signal leaves no count.
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<unsigned long long> written{0};

__attribute__((destructor)) void write_count()
{
    const char *path = getenv("COUNT_OUTPUT_FILE");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = std::to_string(written.load());
    (void)!syscall(SYS_write, fd, text.data(), text.size());
    close(fd);
}

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    ssize_t n = syscall(SYS_write, fd, buf, count);
    if (fd == 1 && n > 0)
        written += (unsigned long long)n;
    return n;
}
