// The byte tools writing into a regular file, which they do from a second thread while
// they make the next blocks: the same bytes as into a pipe for every size around the
// writer's buffers, and the same ends when a write fails (a file-size limit, with
// SIGXFSZ ignored or not) or the input shrinks; with no thread to be had, or on one
// processor, they write on one thread. Into a pipe or /dev/null they start no thread.
#include "byte_tools.h"
#include "bytes.h"
#include "rle/rle_reference.h"
#include "rle/rle_tool_test.h"
#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <random>
#include <sched.h>
#include <unistd.h>

namespace {

using rle_test::entries;

// Random bytes (zero bytes among them), one item in 64 a run of 2 to 65: packed, about
// two thirds of its size, so that every tool's output outgrows the writer's buffers.
std::string plain_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(n + 65);
    while (s.size() < n) {
        unsigned r = gen();
        s.append(r % 64 == 0 ? 2 + (r >> 8) % 64 : 1, (char)(r >> 16));
    }
    s.resize(n);
    return s;
}

using Tool = ByteTool;
const auto &tools = byte_tools;

constexpr size_t kib = 1024, block = 256 * kib;

int processors()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// How standard input is given: through a pipe (read()) or as a file (mapped).
enum class From { pipe, file };

Invocation into_file(const Tool &t, const std::string &dir, const std::string &input, From from)
{
    Invocation how{.args = {t.name}, .stdout_path = dir + "/out"};
    if (from == From::pipe) {
        how.input = input;
    } else {
        write_file(dir + "/in", input);
        how.stdin_path = dir + "/in";
    }
    return how;
}

class IntoAFile : public ::testing::TestWithParam<Tool> {};

TEST_P(IntoAFile, GivesTheSameBytesAsOneThreadForEverySize)
{
    // Sizes of plain bytes around the 256 KiB blocks, around the first mebibyte of output
    // (written before the writer thread starts) and past it, so that the writer's four
    // buffers go round more than once.
    const size_t sizes[] = {0,
                            1,
                            2,
                            3,
                            4095,
                            block - 1,
                            block,
                            block + 1,
                            4 * block,
                            4 * block + 1,
                            8 * block - 1,
                            8 * block,
                            8 * block + 1,
                            9 * block + 3,
                            13 * block - 1,
                            21 * block + 7,
                            33 * block + 5};
    const Tool &t = GetParam();
    for (From from : {From::pipe, From::file}) {
        for (size_t n : sizes) {
            std::string what = std::string(from == From::pipe ? "from a pipe, " : "from a file, ") +
                               std::to_string(n) + " bytes";
            std::string dir = make_temp_dir();
            std::string input = t.input(plain_bytes(n, (unsigned)n));
            Result r = run(into_file(t, dir, input, from));
            EXPECT_TRUE(r.exited && r.status == 0) << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_TRUE(read_file(dir + "/out") == t.output(input)) << what;
        }
    }
}

TEST_P(IntoAFile, WritesOnOneThreadWhenNoThreadCanBeHadOrOnOneProcessor)
{
    const Tool &t = GetParam();
    std::string input = t.input(plain_bytes(9 * block + 5, 3));
    for (bool one_processor : {false, true}) {
        const char *what = one_processor ? "on one processor" : "no thread to be had";
        std::string dir = make_temp_dir();
        Invocation how = into_file(t, dir, input, From::pipe);
        if (one_processor)
            how = {.args = {"taskset", "-c", "0", tool(t.name)},
                   .program = "/usr/bin/taskset",
                   .input = input,
                   .stdout_path = dir + "/out"};
        else
            how.extra_env = preload_env("no_threads");
        Result r = run(how);
        EXPECT_TRUE(r.exited && r.status == 0) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_TRUE(read_file(dir + "/out") == t.output(input)) << what;
    }
}

TEST_P(IntoAFile, StartsAWriterThreadOnlyForARegularFile)
{
    if (processors() < 2)
        GTEST_SKIP() << "one processor: no writer thread would pay";
    const Tool &t = GetParam();
    // Over a mebibyte of output, below rlepack's threaded minimum of input, so that only a
    // writer thread can be asked for.
    std::string input = t.input(plain_bytes(12 * block, 4));
    struct {
        const char *name;
        bool to_file;
        const char *path;  // standard output, when not the pipe to the test
        bool thread;
    } cases[] = {
        {"a regular file", true, "", true},
        {"a pipe", false, "", false},
        {"/dev/null", false, "/dev/null", false},
    };
    for (const auto &c : cases) {
        std::string dir = make_temp_dir();
        Invocation how{.args = {t.name},
                       .input = input,
                       .stdout_path = c.to_file ? dir + "/out" : c.path,
                       .extra_env = preload_env("no_threads")};
        how.extra_env.push_back("NO_THREADS_LOG=" + dir + "/log");
        Result r = run(how);
        EXPECT_TRUE(r.exited && r.status == 0) << c.name;
        std::string out = c.to_file ? read_file(dir + "/out") : r.out;
        if (c.path[0] == '\0') {
            EXPECT_TRUE(out == t.output(input)) << c.name;
        }
        EXPECT_EQ(access((dir + "/log").c_str(), F_OK) == 0, c.thread) << c.name;
    }
}

TEST_P(IntoAFile, AWriteBeyondTheFileSizeLimitEndsTheRunThere)
{
    // SIGXFSZ ignored: the write that would pass the limit writes up to it, the next one
    // fails with EFBIG, and nothing after it reaches the file.
    const Tool &t = GetParam();
    const unsigned long limit = 5 * block + 13;
    std::string input = t.input(plain_bytes(24 * block + 1, 5));
    std::string whole = t.output(input);
    ASSERT_GT(whole.size(), limit);
    for (From from : {From::pipe, From::file}) {
        const char *what = from == From::pipe ? "from a pipe" : "from a file";
        std::string dir = make_temp_dir();
        Invocation how = into_file(t, dir, input, from);
        how.file_size_limit = limit;
        Result r = run(how);
        expect_fatal(r, "write error", EFBIG, what);
        EXPECT_TRUE(read_file(dir + "/out") == whole.substr(0, limit)) << what;
    }
    if (!t.named_input)
        return;
    // rlepack replaces an F.Z that was there; rlexpand never starts over an F.
    bool replaces = t.name == std::string("rlepack");
    std::string out_name = replaces ? "f.Z" : "f";
    for (bool existed : {false, true}) {
        if (existed && !replaces)
            continue;
        const char *what = existed ? "named output, one there before" : "named output";
        std::string dir = make_temp_dir();
        write_file(dir + "/" + t.named_input, input);
        if (existed)
            write_file(dir + "/" + out_name, "older");
        Result r = run({.args = {t.name, t.named_input}, .cwd = dir, .file_size_limit = limit});
        expect_fatal(r, "write error", EFBIG, what);
        std::vector<std::string> want = {t.named_input};
        if (existed)
            want = {t.named_input, out_name};  // sorted: "f" before "f.Z"
        EXPECT_EQ(entries(dir), want) << what << ": a temporary is left";
        if (existed) {
            EXPECT_EQ(read_file(dir + "/" + out_name), "older") << what;
        }
    }
}

TEST_P(IntoAFile, SigxfszFromTheWriteEndsTheProcess)
{
    // The limit set by prlimit, with SIGXFSZ left to its default action (or, for a named
    // output, to the handler that removes the temporary first).
    const Tool &t = GetParam();
    const unsigned long limit = 6 * block + 7;
    std::string input = t.input(plain_bytes(16 * block + 3, 6));
    std::string whole = t.output(input);
    std::string fsize = "--fsize=" + std::to_string(limit);
    {
        std::string dir = make_temp_dir();
        Result r = run({.args = {"prlimit", fsize, "--", tool(t.name)},
                        .program = "/usr/bin/prlimit",
                        .input = input,
                        .stdout_path = dir + "/out"});
        EXPECT_FALSE(r.exited) << "standard output";
        EXPECT_EQ(r.signal, SIGXFSZ) << "standard output";
        EXPECT_EQ(r.err, "") << "standard output";
        EXPECT_TRUE(read_file(dir + "/out") == whole.substr(0, limit)) << "standard output";
    }
    if (!t.named_input)
        return;
    std::string dir = make_temp_dir();
    write_file(dir + "/" + t.named_input, input);
    Result r = run({.args = {"prlimit", fsize, "--", tool(t.name), t.named_input},
                    .program = "/usr/bin/prlimit",
                    .cwd = dir});
    EXPECT_FALSE(r.exited) << "named output";
    EXPECT_EQ(r.signal, SIGXFSZ) << "named output";
    EXPECT_EQ(entries(dir), std::vector<std::string>{t.named_input}) << "a temporary is left";
}

TEST_P(IntoAFile, AnInputCutShortEndsWithTheReadErrorLineAndATruePrefix)
{
    const Tool &t = GetParam();
    std::string input = t.input(plain_bytes(40 * block + 9, 7));
    std::string whole = t.output(input);
    for (const char *after : {"3", "6"}) {
        std::string dir = make_temp_dir();
        Invocation how = into_file(t, dir, input, From::file);
        how.extra_env = preload_env("truncate_input");
        how.extra_env.push_back("TRUNCATE_PATH=" + dir + "/in");
        how.extra_env.push_back(std::string("TRUNCATE_AFTER_WRITES=") + after);
        Result r = run(how);
        std::string what = std::string("cut after write ") + after;
        expect_fatal(r, "read error", EIO, what);
        std::string out = read_file(dir + "/out");
        EXPECT_TRUE(whole.starts_with(out)) << what;
        EXPECT_LT(out.size(), whole.size()) << what;
    }
}

TEST_P(IntoAFile, WhatWasMadeBeforeAFailingReadIsWrittenAsIntoAPipe)
{
    // The file read with read() (the seam hides its offset), its twelfth read failing:
    // what the eleven before gave is in the file as one thread writes it into a pipe.
    const Tool &t = GetParam();
    std::string dir = make_temp_dir();
    write_file(dir + "/in", t.input(plain_bytes(20 * block + 1, 9)));
    Invocation how{.args = {t.name}, .stdin_path = dir + "/in"};
    how.extra_env = preload_env("fail_read");
    how.extra_env.push_back("FAIL_READ_AFTER=11");
    Result piped = run(how);
    expect_fatal(piped, "read error", EIO, "into a pipe");
    ASSERT_GT(piped.out.size(), 5 * block) << "the writer thread had no part";
    how.stdout_path = dir + "/out";
    Result filed = run(how);
    expect_fatal(filed, "read error", EIO, "into a file");
    EXPECT_TRUE(read_file(dir + "/out") == piped.out);
}

INSTANTIATE_TEST_SUITE_P(Each, IntoAFile, ::testing::ValuesIn(tools),
                         [](const ::testing::TestParamInfo<Tool> &row) {
                             return std::string(row.param.name);
                         });

TEST(IntoAFileRlexpand, ATruncatedStreamIsSaidAfterEveryCompleteItemIsWritten)
{
    // Many buffers of output, then an item cut after its escape and run bytes.
    std::string plain = plain_bytes(12 * block + 1, 8);
    std::string packed = rle_test::reference_pack(plain) + rle_test::bytes("00 61");
    std::string dir = make_temp_dir();
    Result r = run({.args = {"rlexpand"}, .input = packed, .stdout_path = dir + "/out"});
    EXPECT_TRUE(r.exited && r.status == 1);
    EXPECT_EQ(r.err, "Flux comprimit truncat\n");
    EXPECT_TRUE(read_file(dir + "/out") == plain);
}

}  // namespace
