// The byte tools enlarge a standard output that is a narrower pipe to 1 MiB, and leave
// a wider one as it is.
#include "run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int wide = 1024 * 1024;

// Whether this process may give a pipe a buffer of `size` bytes; where the system's
// limits forbid it, the tools' best effort cannot show either.
bool pipes_can_reach(int size)
{
    int p[2];
    if (pipe(p) != 0)
        return false;
    bool ok = fcntl(p[1], F_SETPIPE_SZ, size) >= size;
    close(p[0]);
    close(p[1]);
    return ok;
}

// Runs `tool` on a little input with its standard output on a FIFO that starts at
// `initial` bytes (0: the system's default), reads all it writes, and returns the
// pipe's size once it has ended. The test holds the reading end throughout, so the
// pipe outlives the tool and its size shows what the tool did to it.
int pipe_size_after(const char *tool, int initial)
{
    std::string dir = make_temp_dir(), fifo = dir + "/out";
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return -1;
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (rd < 0)
        return -1;
    if (initial > 0 && fcntl(rd, F_SETPIPE_SZ, initial) < initial)
        return -1;
    Child c = spawn({.args = {tool}, .stdout_path = fifo});
    EXPECT_EQ(write(c.in, "abcabc", 6), 6);
    close(c.in);
    fcntl(rd, F_SETFL, 0);  // from here on, reads wait for the tool
    std::string out = read_for(rd, -1);
    EXPECT_FALSE(out.empty()) << tool;
    close(c.err);
    Result r = reap(c.pid);
    EXPECT_TRUE(r.exited) << tool;
    EXPECT_EQ(r.status, 0) << tool;
    int size = fcntl(rd, F_GETPIPE_SZ);
    close(rd);
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    return size;
}

TEST(StdoutPipe, ToolsWidenANarrowOne)
{
    if (!pipes_can_reach(wide))
        GTEST_SKIP() << "this system does not allow 1 MiB pipes";
    for (const char *tool : {"evensift", "rlepack", "rlexpand"})
        EXPECT_EQ(pipe_size_after(tool, 0), wide) << tool;
}

TEST(StdoutPipe, ToolsLeaveAWiderOneAsItIs)
{
    if (!pipes_can_reach(2 * wide))
        GTEST_SKIP() << "this system does not allow 2 MiB pipes";
    for (const char *tool : {"evensift", "rlepack", "rlexpand"})
        EXPECT_EQ(pipe_size_after(tool, 2 * wide), 2 * wide) << tool << " narrowed it";
}

}  // namespace
