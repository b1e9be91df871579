// The byte tools enlarge a standard output that is a pipe, and still pass on each
// piece of input at once.
#include "run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int wide = 1024 * 1024;

// Whether this process may give a pipe a buffer of `wide` bytes at all; where the
// system's limits forbid it, the tools' best effort cannot show.
bool pipes_can_be_wide()
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    bool ok = fcntl(p[1], F_SETPIPE_SZ, wide) >= wide;
    close(p[0]);
    close(p[1]);
    return ok;
}

// The buffer size of the pipe behind fd, once it reaches `want` or after 10 seconds.
int pipe_size_within_10s(int fd, int want)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int size;
    while ((size = fcntl(fd, F_GETPIPE_SZ)) < want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return size;
}

TEST(StdoutPipe, ToolsWidenItToOneMebibyte)
{
    if (!pipes_can_be_wide())
        GTEST_SKIP() << "this system does not allow 1 MiB pipes";
    for (const char *name : {"evensift", "rlepack", "rlexpand"}) {
        Child c = spawn({.args = {name}});
        EXPECT_LT(fcntl(c.out, F_GETPIPE_SZ), wide) << name << ": the pipe starts narrow";
        EXPECT_EQ(pipe_size_within_10s(c.out, wide), wide) << name;
        close(c.in);
        read_for(c.out, -1);
        close(c.out);
        close(c.err);
        Result r = reap(c.pid);
        EXPECT_TRUE(r.exited) << name;
        EXPECT_EQ(r.status, 0) << name;
    }
}

}  // namespace
