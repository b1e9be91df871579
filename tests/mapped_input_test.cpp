// The byte tools on a regular file, which they read through a mapping: the same bytes
// as read() gives, from wherever the descriptor's offset stands, on to the end of a file
// that grows meanwhile; a file cut short under them ends the run with the read error
// line and a true prefix; files of size 0, such as those of /proc, are read as pipes
// are; and rlepack's threads give way to one thread when there is one processor or no
// thread can be made.
#include "byte_tools.h"
#include "bytes.h"
#include "rle/rle_reference.h"
#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Large enough for several mapped windows and for rlepack's threads.
constexpr size_t big = size_t{24} << 20;

std::string plain_bytes(size_t n, unsigned seed)
{
    // Mostly random bytes, one item in 16 a run of up to 300: packs to about a ninth of
    // its size.
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(n + 300);
    while (s.size() < n) {
        unsigned r = gen();
        if (r % 16 == 0)
            s.append(1 + (r >> 8) % 300, (char)(r >> 4));
        else
            s += (char)(r >> 8);
    }
    s.resize(n);
    return s;
}

using Tool = ByteTool;
const auto &tools = byte_tools;

const std::string &big_plain()
{
    static const std::string s = plain_bytes(big, 5);
    return s;
}

// Bytes from the generator alone: packs to a little more than its own size.
const std::string &big_random()
{
    static const std::string s = random_bytes(big, 9);
    return s;
}

std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    if (d)
        closedir(d);
    return names;
}

void append_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The threads of process pid named `name`.
int threads_named(pid_t pid, const std::string &name)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    int count = 0;
    for (const std::string &tid : entries(tasks)) {
        std::string comm;
        std::getline(std::ifstream(tasks + "/" + tid + "/comm"), comm);
        count += comm == name;
    }
    return count;
}

bool is_prefix(const std::string &part, const std::string &whole)
{
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// Runs `body` with this thread's affinity set to its first processor only (inherited by
// the programs it starts), then restores it.
template <typename F>
void on_one_processor(F body)
{
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    body();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

int processors()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

TEST(MappedInput, AFileCutShortWhileReadEndsWithTheReadErrorLine)
{
    for (const Tool &t : tools) {
        std::string input = t.input(big_plain());
        std::string whole = t.output(input);
        for (bool named : {false, true}) {
            if (named && !t.named_input)
                continue;
            std::string what = std::string(t.name) + (named ? " into a named output" : "");
            std::string dir = make_temp_dir();
            std::string in_name = named ? t.named_input : "input";
            write_file(dir + "/" + in_name, input);
            Invocation how{
                .args = {t.name}, .cwd = dir, .extra_env = preload_env("truncate_input")};
            how.extra_env.push_back("TRUNCATE_PATH=" + dir + "/" + in_name);
            if (named)
                how.args.push_back(in_name);
            else
                how.stdin_path = dir + "/" + in_name;
            Result r = run(how);
            expect_fatal(r, "read error", EIO, what);
            if (named) {
                // Nothing is left of the output, under its name or any other.
                EXPECT_EQ(entries(dir), std::set<std::string>{in_name}) << what;
            } else {
                EXPECT_TRUE(is_prefix(r.out, whole)) << what;
                EXPECT_LT(r.out.size(), whole.size()) << what;
            }
        }
    }
}

// Bytes with no zero among them, in runs of up to max_run, so that a zero read from past
// a file's new end cannot pass for one of its own.
std::string no_zero_bytes(size_t n, unsigned max_run, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        unsigned r = gen();
        s.append(1 + (r >> 16) % max_run, (char)(1 + r % 255));
    }
    s.resize(n);
    return s;
}

TEST(MappedInput, AFileCutShortGivesOnlyBytesItHeldThenTheReadErrorLine)
{
    // The input is cut right after the tool's first write. Past the page that holds the
    // new end, reading faults; within it, bytes past the new end read as zeros, with no
    // fault, so only the file's own size can tell them from the file's bytes.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    struct Cut {
        const char *name;
        size_t (*to)(size_t size, size_t page);
    };
    const Cut cuts[] = {
        {"within the last page", [](size_t size, size_t) { return size - 50; }},
        {"to a page boundary", [](size_t size, size_t pg) { return size / pg * pg; }},
        // The end of a 256 KiB block and of a 1 MiB piece in the second 4 MiB window.
        {"inside a window not the last", [](size_t, size_t) { return (size_t{6} << 20) - 10; }},
    };
    struct Row {
        const char *name;
        const char *tool;
        bool one_processor;
        unsigned max_run;  // of the plain bytes: 1 gives rlexpand an input of 12 MiB too
    };
    const Row rows[] = {
        {"rlepack on one thread", "rlepack", true, 40},
        {"rlepack on threads", "rlepack", false, 40},
        {"rlexpand", "rlexpand", true, 1},
        {"evensift", "evensift", true, 40},
    };
    for (const Row &row : rows) {
        const std::string plain = no_zero_bytes((size_t{12} << 20) + 100, row.max_run, 21);
        if (!row.one_processor && processors() < 2)
            continue;  // rlepack would not start threads
        const Tool &t = *std::find_if(std::begin(tools), std::end(tools), [&](const Tool &x) {
            return row.tool == std::string(x.name);
        });
        std::string input = t.input(plain);
        ASSERT_GT(input.size() % page, 50u) << row.name << ": the last page must hold 50 bytes";
        std::string whole = t.output(input);
        for (const Cut &cut : cuts) {
            std::string what = std::string(row.name) + ", cut " + cut.name;
            std::string dir = make_temp_dir();
            write_file(dir + "/input", input);
            Invocation how{.args = {t.name},
                           .stdin_path = dir + "/input",
                           .stdout_path = dir + "/out",
                           .extra_env = preload_env("truncate_input")};
            how.extra_env.push_back("TRUNCATE_PATH=" + dir + "/input");
            how.extra_env.push_back("TRUNCATE_TO=" + std::to_string(cut.to(input.size(), page)));
            Result r;
            if (row.one_processor)
                on_one_processor([&] { r = run(how); });
            else
                r = run(how);
            expect_fatal(r, "read error", EIO, what);
            std::string out = read_file(dir + "/out");
            EXPECT_TRUE(is_prefix(out, whole)) << what << ": " << out.size() << " bytes out";
            EXPECT_LT(out.size(), whole.size()) << what;
        }
    }
}

TEST(MappedInput, ALimitOnAddressSpaceFailsNoRunThatReadCouldDo)
{
    if (sanitized_build())
        GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any limit tried";
    if (getenv("TOOLS_TEST_EMULATOR"))
        GTEST_SKIP() << "the limit would bind the emulator, not the program";
    // A window, a piece or a worker's buffer that cannot be mapped makes the tool go on
    // with read(). Where the same tool reading a pipe fails too, a clear line is enough.
    const std::string plain = plain_bytes((size_t{9} << 20) + 5, 13);  // for rlepack's threads
    for (const Tool &t : tools) {
        std::string dir = make_temp_dir();
        std::string input = t.input(plain);
        std::string whole = t.output(input);
        write_file(dir + "/input", input);
        for (unsigned long mb = 16; mb <= 64; mb += 4) {
            std::string what = std::string(t.name) + " within " + std::to_string(mb) + " MB";
            unsigned long limit = mb << 20;
            Result mapped = run({.args = {t.name},
                                 .stdin_path = dir + "/input",
                                 .stdout_path = dir + "/out",
                                 .address_space_limit = limit});
            std::string out = read_file(dir + "/out");
            unlink((dir + "/out").c_str());
            Result piped = run({.args = {t.name}, .input = input, .address_space_limit = limit});
            ASSERT_TRUE(mapped.exited) << what << ": signal " << mapped.signal;
            if (piped.exited && piped.status == 0) {
                EXPECT_EQ(mapped.status, 0) << what << ": " << mapped.err;
                EXPECT_EQ(mapped.err, "") << what;
                EXPECT_TRUE(out == whole) << what << ": " << out.size() << " bytes out";
            } else if (mapped.status != 0) {
                EXPECT_EQ(mapped.status, 1) << what;
                EXPECT_TRUE(parse_fatal(mapped.err)) << what << ": " << mapped.err;
            }
        }
    }
}

TEST(MappedInput, ALimitOnAddressSpaceFailsNoThreadedRunThatReadCouldDo)
{
    if (sanitized_build())
        GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any limit tried";
    if (getenv("TOOLS_TEST_EMULATOR"))
        GTEST_SKIP() << "the limit would bind the emulator, not the program";
    if (processors() < 2)
        GTEST_SKIP() << "the threads need two processors";
    // Past every tool's threshold for threads, which run into /dev/null: a window or a
    // worker's buffers that cannot be mapped make the threads stop and the rest be read
    // with read(). Into a pipe the packer's threads run on input that packs small, and
    // its bytes are compared too.
    const std::string plain = random_bytes(size_t{21} << 20, 17);
    const std::string runny = plain_bytes(size_t{21} << 20, 19);
    struct Row {
        const Tool *tool;
        const std::string *plain;
        bool into_pipe;
    } rows[] = {
        {&tools[0], &plain, false},
        {&tools[0], &runny, true},
        {&tools[1], &plain, false},
        {&tools[2], &plain, false},
    };
    for (const Row &row : rows) {
        const Tool &t = *row.tool;
        std::string dir = make_temp_dir();
        std::string input = t.input(*row.plain);
        std::string whole = row.into_pipe ? t.output(input) : std::string();
        write_file(dir + "/input", input);
        for (unsigned long mb = 16; mb <= 96; mb += 4) {
            std::string what = std::string(t.name) + (row.into_pipe ? " into a pipe" : "") +
                               " within " + std::to_string(mb) + " MB";
            unsigned long limit = mb << 20;
            Invocation mapped_run{
                .args = {t.name}, .stdin_path = dir + "/input", .address_space_limit = limit};
            if (!row.into_pipe)
                mapped_run.stdout_path = "/dev/null";
            Result mapped = run(mapped_run);
            Result piped = run({.args = {t.name},
                                .input = input,
                                .stdout_path = "/dev/null",
                                .address_space_limit = limit});
            ASSERT_TRUE(mapped.exited) << what << ": signal " << mapped.signal;
            if (piped.exited && piped.status == 0) {
                EXPECT_EQ(mapped.status, 0) << what << ": " << mapped.err;
                EXPECT_EQ(mapped.err, "") << what;
                if (row.into_pipe) {
                    EXPECT_TRUE(mapped.out == whole)
                        << what << ": " << mapped.out.size() << " bytes";
                }
            } else if (mapped.status != 0) {
                EXPECT_EQ(mapped.status, 1) << what;
                EXPECT_TRUE(parse_fatal(mapped.err)) << what << ": " << mapped.err;
            }
        }
    }
}

namespace {

// The offset of pid's descriptor fd, from /proc/pid/fdinfo; -1 when it cannot be read.
long long fd_offset(pid_t pid, int fd)
{
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    long long pos;
    while (info >> key >> pos)
        if (key == "pos:")
            return pos;
    return -1;
}

// Bytes waiting in the pipe whose reading end is fd.
int waiting_in_pipe(int fd)
{
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

}  // namespace

TEST(MappedInput, TheOffsetMovesAsEachBlockIsHandedOut)
{
    // Another process sharing the open file sees the tool's offset as read() would have
    // left it: while the tool is blocked on a full pipe, the offset is the end of the
    // block (or of the threads' piece) whose output it is writing.
    struct Row {
        const char *name;
        const char *tool;
        bool one_processor;
        size_t slack;  // a block or a piece, and the open run of up to 300 bytes
        // Input bytes whose output is wholly in the pipe.
        size_t (*consumed)(const std::string &out);
    };
    auto sifted = [](const std::string &out) { return 2 * out.size(); };
    auto packed = [](const std::string &out) {
        return rle_test::reference_unpack(out).plain.size();
    };
    const Row rows[] = {
        {"evensift", "evensift", true, size_t{256} << 10, sifted},
        {"rlepack on one thread", "rlepack", true, (size_t{256} << 10) + 300, packed},
        {"rlepack on threads", "rlepack", false, (size_t{1} << 20) + 300, packed},
    };
    std::string dir = make_temp_dir();
    write_file(dir + "/input", big_plain());
    for (const Row &row : rows) {
        if (!row.one_processor && processors() < 2)
            continue;
        Child c;
        auto start = [&] { c = spawn({.args = {row.tool}, .stdin_path = dir + "/input"}); };
        if (row.one_processor)
            on_one_processor(start);
        else
            start();
        // Blocked: neither the pipe nor the offset moves for 300 ms.
        long long pos = -1;
        int waiting = -1;
        for (int steady = 0; steady < 6;) {
            usleep(50000);
            long long p = fd_offset(c.pid, 0);
            int w = waiting_in_pipe(c.out);
            steady = p == pos && w == waiting ? steady + 1 : 0;
            pos = p, waiting = w;
        }
        std::string out = read_some(c.out, (size_t)waiting);
        long long consumed = (long long)row.consumed(out);
        EXPECT_GT(pos, 0) << row.name;
        EXPECT_LT(pos, (long long)big_plain().size()) << row.name << ": not blocked mid-run";
        EXPECT_GE(pos, consumed) << row.name << ": " << out.size() << " bytes out";
        EXPECT_LE(pos, consumed + (long long)row.slack)
            << row.name << ": " << out.size() << " bytes out";
        out += read_for(c.out, -1);
        EXPECT_EQ(read_for(c.err, -1), "") << row.name;
        Result r = reap(c.pid);
        EXPECT_TRUE(r.exited && r.status == 0) << row.name;
        std::string whole = row.tool == std::string("evensift")
                                ? even_bytes(big_plain())
                                : rle_test::reference_pack(big_plain());
        EXPECT_TRUE(out == whole) << row.name;
    }
}

TEST(MappedInput, AFileThatGrowsIsReadToItsNewEnd)
{
    std::string first = plain_bytes(size_t{16} << 20, 8), more = plain_bytes((1 << 20) + 3, 9);
    for (const Tool &t : tools) {
        std::string dir = make_temp_dir();
        std::string path = dir + "/input";
        std::string a = t.input(first), b = t.input(more);
        write_file(path, a);
        // The tool blocks on the pipe long before the end of what the file held at start.
        Child c = spawn({.args = {t.name}, .stdin_path = path});
        std::string out = read_some(c.out, 1);
        append_file(path, b);
        out += read_for(c.out, -1);
        std::string err = read_for(c.err, -1);
        Result r = reap(c.pid);
        EXPECT_TRUE(r.exited && r.status == 0) << t.name;
        EXPECT_EQ(err, "") << t.name;
        EXPECT_TRUE(out == t.output(a + b)) << t.name << ": " << out.size() << " bytes out";
    }
}

TEST(MappedInput, StartsWhereTheOffsetStandsAndLeavesItAtTheEnd)
{
    // The shell hands the file with 12345 bytes already read; what the tool leaves
    // unread, cat shows after it.
    std::string plain = plain_bytes((size_t{9} << 20) + 17, 11);
    for (const Tool &t : tools) {
        std::string dir = make_temp_dir();
        std::string input = t.input(plain);
        write_file(dir + "/input", input);
        Result got =
            run({.args = {"sh", "-c", "dd bs=12345 count=1 of=/dev/null 2>/dev/null; \"$0\"; cat",
                          tool(t.name)},
                 .program = "/bin/sh",
                 .stdin_path = dir + "/input"});
        Result want = run({.args = {t.name}, .input = input.substr(12345)});
        EXPECT_TRUE(got.exited) << t.name;
        EXPECT_EQ(got.status, want.status) << t.name;
        EXPECT_EQ(got.err.empty(), want.err.empty()) << t.name;
        EXPECT_TRUE(got.out == want.out)
            << t.name << ": " << got.out.size() << " bytes, not " << want.out.size();
    }
}

TEST(MappedInput, AFileOfSizeZeroIsReadAsAPipeIs)
{
    // /proc/self/status says size 0 but holds the reader's own status, its name first.
    struct {
        const char *name;
        std::string (*plain)(const std::string &out);
        std::string first_line;
    } cases[] = {
        {"rlepack", [](const std::string &o) { return rle_test::reference_unpack(o).plain; },
         "Name:\trlepack\n"},
        {"rlexpand", [](const std::string &o) { return o; }, "Name:\trlexpand\n"},
        {"evensift", [](const std::string &o) { return o; }, even_bytes("Name:\tevensift\n")},
    };
    for (const auto &c : cases) {
        Result r = run({.args = {c.name}, .stdin_path = "/proc/self/status"});
        EXPECT_TRUE(r.exited && r.status == 0) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(c.plain(r.out).substr(0, c.first_line.size()), c.first_line) << c.name;
    }
}

TEST(MappedInput, ABusErrorFromElsewhereKeepsItsDefaultAction)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/input", big_plain());
    for (const char *name : {"rlepack", "evensift"}) {
        Child c = spawn({.args = {name}, .stdin_path = dir + "/input"});
        read_some(c.out, 1);  // started, and soon blocked on the full pipe
        kill(c.pid, SIGBUS);
        read_for(c.out, -1);  // drained, not closed: no SIGPIPE may come first
        std::string err = read_for(c.err, -1);
        Result r = reap(c.pid);
        EXPECT_FALSE(r.exited) << name;
        EXPECT_EQ(r.signal, SIGBUS) << name;
        EXPECT_EQ(err, "") << name;
    }
}

TEST(MappedInputThreads, WithNoThreadToBeHadPacksAloneAndSaysNothing)
{
    if (processors() < 2)
        GTEST_SKIP() << "one processor: rlepack would not try to start threads";
    std::string dir = make_temp_dir();
    write_file(dir + "/input", big_plain());
    Invocation how{
        .args = {"rlepack"}, .stdin_path = dir + "/input", .extra_env = preload_env("no_threads")};
    how.extra_env.push_back("NO_THREADS_LOG=" + dir + "/log");
    Result r = run(how);
    EXPECT_TRUE(r.exited && r.status == 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == rle_test::reference_pack(big_plain()));
    EXPECT_NE(read_file(dir + "/log"), "") << "rlepack never tried to start a thread";
}

TEST(MappedInputThreads, IntoAPipeOnlyAnOutputMuchSmallerThanItsInputTakesThreads)
{
    if (processors() < 2)
        GTEST_SKIP() << "one processor: rlepack would not try to start threads";
    struct Case {
        const char *name;
        const std::string &plain;
        bool to_file;
        bool threads;
    };
    const Case cases[] = {
        {"about its own size, into a pipe", big_random(), false, false},
        {"about its own size, into a file", big_random(), true, true},
        {"a ninth of its size, into a pipe", big_plain(), false, true},
    };
    std::string dir = make_temp_dir();
    for (const Case &c : cases) {
        write_file(dir + "/input", c.plain);
        unlink((dir + "/log").c_str());
        Invocation how{.args = {"rlepack"},
                       .stdin_path = dir + "/input",
                       .stdout_path = c.to_file ? dir + "/out" : "",
                       .extra_env = preload_env("no_threads")};
        how.extra_env.push_back("NO_THREADS_LOG=" + dir + "/log");
        Result r = run(how);
        EXPECT_TRUE(r.exited && r.status == 0) << c.name;
        std::string out = c.to_file ? read_file(dir + "/out") : r.out;
        EXPECT_TRUE(out == rle_test::reference_pack(c.plain)) << c.name;
        EXPECT_EQ(access((dir + "/log").c_str(), F_OK) == 0, c.threads) << c.name;
    }
}

TEST(MappedInputThreads, PacksOnOneThreadPerProcessorAtMostSix)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/input", big_plain());
    std::string want = rle_test::reference_pack(big_plain());
    auto workers_while_blocked = [&](int *workers) {
        Child c = spawn({.args = {"rlepack"}, .stdin_path = dir + "/input"});
        // The first mebibyte is packed on one thread, into some 120 KB; what comes past
        // that, the workers wrote.
        std::string out = read_some(c.out, size_t{512} * 1024);
        *workers = threads_named(c.pid, "packer");
        out += read_for(c.out, -1);
        Result r = reap(c.pid);
        EXPECT_TRUE(r.exited && r.status == 0);
        EXPECT_TRUE(out == want);
    };
    int workers = -1;
    on_one_processor([&] { workers_while_blocked(&workers); });
    EXPECT_EQ(workers, 0) << "on one processor";
    if (processors() >= 2) {
        workers_while_blocked(&workers);
        EXPECT_EQ(workers, std::min(processors(), 6));
    }
}

TEST(MappedInputThreads, AFailedWriteOrAGoneReaderEndsAsWithOneThread)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/input", big_plain());
    Result full =
        run({.args = {"rlepack"}, .stdin_path = dir + "/input", .stdout_path = "/dev/full"});
    expect_fatal(full, "write error", ENOSPC, "into /dev/full");

    Child c = spawn({.args = {"rlepack"}, .stdin_path = dir + "/input"});
    read_some(c.out, 1);
    close(c.out);
    std::string err = read_for(c.err, -1);
    Result gone = reap(c.pid);
    EXPECT_FALSE(gone.exited);
    EXPECT_EQ(gone.signal, SIGPIPE);
    EXPECT_EQ(err, "");
}

TEST(MappedInput, AFileThatCannotBeMappedIsRead)
{
    // A sysfs file says it is a regular file of 4096 bytes and holds a short line (with no
    // zero byte, so rlexpand copies it too), which only read() gives.
    const std::string path = "/sys/devices/system/cpu/online";
    std::string content = read_file(path);
    if (content.empty())
        GTEST_SKIP() << "no " << path << " here";
    for (const Tool &t : tools) {
        Result r = run({.args = {t.name}, .stdin_path = path});
        EXPECT_TRUE(r.exited && r.status == 0) << t.name;
        EXPECT_EQ(r.err, "") << t.name;
        EXPECT_EQ(r.out, t.output(content)) << t.name;
    }
}
