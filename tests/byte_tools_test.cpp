// What evensift, rlepack and rlexpand share as filters of standard input to standard
// output: nothing lost or repeated through many read blocks or short transfers, the
// fatal-error line for a standard stream that is closed, a directory or full, what was
// written before a failing read stays written, a reader that goes away ends the tool
// by SIGPIPE without a word, and standard output that is the input itself is refused. Each tool's
// row gives its inputs and the outputs they must give.
#include "rle/rle_reference.h"
#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <random>
#include <unistd.h>

namespace {

using rle_test::bytes;

struct Sample {
    std::string in, out;
};

struct ByteTool {
    const char *name;
    // An input of about n plain bytes drawn from seed, and the tool's whole output for it.
    Sample (*sample)(size_t n, unsigned seed);
    // The reader leaves after the first bytes of the output of `in` (at once when that is
    // empty); the test then writes `in` up to `more` times more while the tool lives.
    struct {
        std::string in, first;
        int more;
    } sigpipe;
    // An input that arrives in the one read before reads fail, and what is out by then.
    Sample before_failed_read;
};

Sample sifted(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Sample s{std::string(n, '\0'), ""};
    for (char &c : s.in)
        c = (char)gen();
    for (size_t i = 0; i < n; i += 2)
        s.out += s.in[i];
    return s;
}

Sample packed(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string plain = rle_test::rich_input(gen, n);
    return {plain, rle_test::reference_pack(plain)};
}

Sample unpacked(size_t n, unsigned seed)
{
    Sample s = packed(n, seed);
    return {s.out, s.in};
}

// "q\0" packs to three bytes for two: the output outgrows any pipe.
std::string q_and_zero(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 2)
        s[i] = 'q';
    return s;
}

const ByteTool byte_tools[] = {
    {"evensift", sifted, {std::string(65536, 'q'), "", 64}, {"abcde", "ace"}},
    {"rlepack", packed, {q_and_zero(65536), "q", 200}, {"aab", "aa"}},
    // 2^31 - 1 bytes 'q' declared by one item; the input ends there.
    {"rlexpand", unpacked, {bytes("00 71 00 ff ff ff 7f"), "q", 0}, {bytes("61 62 00 63"), "ab"}},
};

// How a row shows in test names and messages: by its tool.
void PrintTo(const ByteTool &t, std::ostream *os)
{
    *os << t.name;
}

class ByteToolTest : public ::testing::TestWithParam<ByteTool> {};

TEST_P(ByteToolTest, InputOfManyReadBlocksMatchesTheReference)
{
    const ByteTool &t = GetParam();
    Sample s = t.sample(3 * 1024 * 1024 + 13, 1);
    Result r = run({.args = {t.name}, .input = s.in});
    EXPECT_TRUE(r.out == s.out) << r.out.size() << " bytes out of " << s.out.size();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(ByteToolTest, ShortReadsAndWritesChangeNothing)
{
    // One-byte reads also split rlexpand's long counts into four reads, and an odd
    // size evensift's pairs.
    const ByteTool &t = GetParam();
    Sample s = t.sample(100000, 2);
    for (const char *max : {"1", "2", "3", "7", "4096"}) {
        Invocation how{.args = {t.name}, .input = s.in, .extra_env = preload_env("short_io")};
        how.extra_env.push_back(std::string("SHORT_IO_MAX=") + max);
        Result r = run(how);
        EXPECT_TRUE(r.out == s.out) << "max " << max;
        EXPECT_EQ(r.err, "") << "max " << max;
        EXPECT_EQ(r.status, 0) << "max " << max;
    }
}

TEST_P(ByteToolTest, StandardStreamsThatFail)
{
    const char *tool = GetParam().name;
    FatalCase cases[] = {
        {"stdin closed", {.args = {tool}, .closed = {0}}, "read error", EBADF},
        {"stdin a directory", {.args = {tool}, .stdin_path = "/"}, "read error", EISDIR},
        {"stdout closed", {.args = {tool}, .input = "abc", .closed = {1}}, "write error", EBADF},
        {"stdout full",
         {.args = {tool}, .input = "abc", .stdout_path = "/dev/full"},
         "write error",
         ENOSPC},
    };
    for (auto &k : cases) {
        Result r = run(k.how);
        expect_fatal(r, k.message, k.err, k.name);
        EXPECT_EQ(r.out, "") << k.name;
    }
}

TEST_P(ByteToolTest, StdoutClosedWithEmptyInputIsSilent)
{
    Result r = run({.args = {GetParam().name}, .closed = {1}});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST_P(ByteToolTest, WhatWasWrittenBeforeAFailingReadStaysOut)
{
    const ByteTool &t = GetParam();
    Result r = run({.args = {t.name},
                    .input = t.before_failed_read.in,
                    .extra_env = preload_env("fail_read")});
    expect_fatal(r, "read error", EIO, "second read fails");
    EXPECT_EQ(r.out, t.before_failed_read.out);
}

TEST_P(ByteToolTest, ReaderGoneEndsBySigpipeWithoutMessage)
{
    const ByteTool &t = GetParam();
    signal(SIGPIPE, SIG_IGN);
    Child c = spawn({.args = {t.name}});
    const std::string &in = t.sigpipe.in;
    if (!t.sigpipe.first.empty()) {
        ASSERT_EQ(write(c.in, in.data(), in.size()), (ssize_t)in.size());
        EXPECT_EQ(read_some(c.out, t.sigpipe.first.size()), t.sigpipe.first);
    }
    close(c.out);
    // Keep feeding until the tool dies writing into the pipe nobody reads.
    for (int i = 0; i < t.sigpipe.more && write(c.in, in.data(), in.size()) > 0; ++i) {
    }
    close(c.in);
    std::string err = read_for(c.err, -1);
    close(c.err);
    Result r = reap(c.pid);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(err, "");
}

TEST_P(ByteToolTest, OutputThatIsTheInputWithInputLeftIsRefused)
{
    // Each block written would be read again: the file would grow until the disk is full.
    // The limit on the file's size only bounds a tool that failed to refuse.
    const ByteTool &t = GetParam();
    const std::string in = t.sample(100000, 3).in;
    struct {
        const char *name;
        const char *script;  // run by sh in a directory that holds f; $0 is the tool
        bool empty_file;
        bool refused;
        std::string after;  // f at the end
    } cases[] = {
        {"appended to", "exec \"$0\" < f >> f", false, true, in},
        {"opened for reading and writing", "exec \"$0\" < f 1<> f", false, true, in},
        {"emptied by the shell first", "exec \"$0\" < f > f", false, false, ""},
        {"read to its end already", "{ cat > /dev/null; exec \"$0\"; } < f >> f", false, false, in},
        {"empty", "exec \"$0\" < f >> f", true, false, ""},
    };
    for (auto &k : cases) {
        std::string dir = make_temp_dir();
        write_file(dir + "/f", k.empty_file ? "" : in);
        Result r = run({.args = {"sh", "-c", k.script, tool(t.name)},
                        .program = "/bin/sh",
                        .cwd = dir,
                        .file_size_limit = 4 * 1024 * 1024});
        EXPECT_EQ(r.err, k.refused ? "L'entrada i la sortida son el mateix fitxer\n" : "")
            << k.name;
        EXPECT_TRUE(r.exited) << k.name;
        EXPECT_EQ(r.status, k.refused ? 1 : 0) << k.name;
        EXPECT_TRUE(read_file(dir + "/f") == k.after) << k.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Each, ByteToolTest, ::testing::ValuesIn(byte_tools),
                         [](const ::testing::TestParamInfo<ByteTool> &row) {
                             return std::string(row.param.name);
                         });

}  // namespace
