// evensift as a user runs it: bytes in, every other byte out, as soon as they arrive.
// What it shares with the other byte tools is tested in byte_tools_test.cpp.
#include "run.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

namespace {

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

}  // namespace
