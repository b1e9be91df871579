// evensift as a user runs it: bytes in, every other byte out, and its failures.
#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <random>
#include <unistd.h>

namespace {

std::string reference(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); i += 2)
        out += in[i];
    return out;
}

TEST(Evensift, KeepsEvenPositions)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a", "a"},
        {"abcdef", "ace"},
        {"abcdefg", "aceg"},
        {"ab\ncd\n", "a\nd"},
        {std::string("\0x\0y", 4), std::string("\0\0", 2)},
    };
    for (auto &k : cases) {
        Result r = run({.args = {"evensift"}, .input = k.in});
        EXPECT_EQ(r.out, k.out) << k.in;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Evensift, IgnoresArguments)
{
    Result r = run({.args = {"evensift", "-x", "file", ""}, .input = "abcdefg"});
    EXPECT_EQ(r.out, "aceg");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Evensift, LargeRandomInputMatchesReference)
{
    std::mt19937 gen(1);
    std::string in(3 * 1024 * 1024 + 13, '\0');
    for (char &c : in)
        c = (char)gen();
    Result r = run({.args = {"evensift"}, .input = in});
    EXPECT_EQ(r.out, reference(in));
    EXPECT_EQ(r.status, 0);
}

TEST(Evensift, ShortReadsAndWritesKeepParityAndLoseNothing)
{
    std::mt19937 gen(2);
    std::string in(100000, '\0');
    for (char &c : in)
        c = (char)gen();
    for (const char *max : {"1", "2", "7", "4096"}) {
        Invocation how{.args = {"evensift"}, .input = in, .extra_env = preload_env("short_io")};
        how.extra_env.push_back(std::string("SHORT_IO_MAX=") + max);
        Result r = run(how);
        EXPECT_EQ(r.out, reference(in)) << "max " << max;
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Evensift, Failures)
{
    struct {
        const char *name;
        Invocation how;
        const char *message;
        int err;
        std::string out;
    } cases[] = {
        {"stdin closed", {.args = {"evensift"}, .closed = {0}}, "read error", EBADF, ""},
        {"stdin a directory", {.args = {"evensift"}, .stdin_path = "/"}, "read error", EISDIR,
         ""},
        {"stdout closed", {.args = {"evensift"}, .input = "abc", .closed = {1}}, "write error",
         EBADF, ""},
        {"stdout full", {.args = {"evensift"}, .input = "abc", .stdout_path = "/dev/full"},
         "write error", ENOSPC, ""},
    };
    for (auto &k : cases) {
        Result r = run(k.how);
        expect_fatal(r, k.message, k.err, k.name);
        EXPECT_EQ(r.out, k.out) << k.name;
    }
}

TEST(Evensift, StdoutClosedWithEmptyInputIsSilent)
{
    Result r = run({.args = {"evensift"}, .closed = {1}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Evensift, OutputFollowsInputInAPipe)
{
    Child c = spawn({.args = {"evensift"}});
    ASSERT_EQ(write(c.in, "abcd", 4), 4);
    // The kept bytes must come out while the input is still open.
    pollfd p{c.out, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buf[16];
    ASSERT_EQ(read(c.out, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ac");
    // Parity carries over to the next piece: "efg" stands at positions 4..6.
    ASSERT_EQ(write(c.in, "efg", 3), 3);
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(c.out, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "eg");
    close(c.in);
    EXPECT_EQ(read(c.out, buf, sizeof buf), 0);
    close(c.out);
    close(c.err);
    Result r = reap(c.pid);
    EXPECT_EQ(r.status, 0);
}

TEST(Evensift, ReaderGoneEndsBySigpipeWithoutMessage)
{
    Child c = spawn({.args = {"evensift"}});
    close(c.out);
    std::string chunk(65536, 'q');
    // Keep feeding until evensift dies writing into the pipe nobody reads.
    signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < 64 && write(c.in, chunk.data(), chunk.size()) > 0; ++i) {
    }
    close(c.in);
    std::string err = read_for(c.err, -1);
    close(c.err);
    Result r = reap(c.pid);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(err, "");
}

}  // namespace
