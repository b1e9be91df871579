// The one table of how many workers each byte tool runs, by output kind and input size.
#include "output_kind.h"
#include "thread_policy.h"

#include "input_source.h"
#include "run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Each row gives thread_count a tool, an input size, an output kind and a processor count, and
// expects an exact number of workers. Rows for one tool differ in one input at a time, so a
// failure points at the rule that moved: packing into a file takes 4 workers on 16 processors but
// 2 on 2, and a single processor gives 0.
TEST(ThreadPolicy, EachToolTakesTheWorkersThatPayIntoItsOutput)
{
    // Must reach threads_from of each tool, or the rows that expect workers would get 0 because of
    // size alone.
    const size_t big = size_t{1} << 30;
    const OutputKind pipe = OutputKind::pipe, file = OutputKind::file, dev = OutputKind::device;
    struct {
        const char *name;
        ByteTool tool;
        size_t mapped;
        OutputKind kind;
        // The processor count is an argument, not read from the host, so the expected workers are
        // the same on any machine.
        int cpus, workers;
    } cases[] = {
        {"pack to a device", ByteTool::pack, big, dev, 16, piece_mappers},
        {"pack, three processors", ByteTool::pack, big, dev, 3, 3},
        {"pack into a regular file", ByteTool::pack, big, file, 16, 4},
        {"pack into a file, two processors", ByteTool::pack, big, file, 2, 2},
        {"pack into a pipe, if its sample says so", ByteTool::pack, big, pipe, 16, piece_mappers},
        {"pack, one processor", ByteTool::pack, big, dev, 1, 0},
        {"pack, just too small", ByteTool::pack, threads_from(ByteTool::pack) - 1, dev, 16, 0},
        {"pack, just large enough", ByteTool::pack, threads_from(ByteTool::pack), dev, 16,
         piece_mappers},
        {"unpack to a device", ByteTool::unpack, big, dev, 16, piece_mappers},
        {"unpack, five processors", ByteTool::unpack, big, dev, 5, 5},
        {"unpack into a pipe", ByteTool::unpack, big, pipe, 16, 0},
        {"unpack into a regular file", ByteTool::unpack, big, file, 16, 0},
        {"unpack, just too small", ByteTool::unpack, threads_from(ByteTool::unpack) - 1, dev, 8, 0},
        {"sift to a device", ByteTool::sift, big, dev, 16, piece_mappers},
        {"sift into a regular file", ByteTool::sift, big, file, 16, 4},
        {"sift into a pipe", ByteTool::sift, big, pipe, 16, 0},
        {"sift, one processor", ByteTool::sift, big, file, 1, 0},
        {"sift, just too small", ByteTool::sift, threads_from(ByteTool::sift) - 1, dev, 16, 0},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row by name.
    for (const auto &c : cases)
        EXPECT_EQ(thread_count(c.tool, c.mapped, c.kind, c.cpus), c.workers) << c.name;
}

TEST(ThreadPolicy, OutputKindsAreToldApart)
{
    int pipe_fds[2], sockets[2];
    // ASSERT here, since after a failure the arrays would hold indeterminate descriptors.
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    std::string dir = make_temp_dir();
    int file_fd = open((dir + "/out").c_str(), O_WRONLY | O_CREAT, 0600);
    int null_fd = open("/dev/null", O_WRONLY);
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(output_kind(pipe_fds[1]), OutputKind::pipe);
    // A stream socket counts as a pipe, so thread_count has no separate kind for it.
    EXPECT_EQ(output_kind(sockets[0]), OutputKind::pipe);
    EXPECT_EQ(output_kind(file_fd), OutputKind::file);
    EXPECT_EQ(output_kind(null_fd), OutputKind::device);
    EXPECT_EQ(output_kind(dir_fd), OutputKind::unknown);
    // A descriptor that is not open yields unknown too, as an ordinary return value.
    EXPECT_EQ(output_kind(-1), OutputKind::unknown);
    for (int fd : {pipe_fds[0], pipe_fds[1], sockets[0], sockets[1], file_fd, null_fd, dir_fd})
        close(fd);
}
