// evensift on a large regular file into a regular file, which it sifts on several
// threads in pieces of 2 MiB: the same bytes as one thread gives from wherever fd 0's
// offset stands (odd ones put every piece off its page boundary), for sizes around the pieces'
// edges and the threads' minimum of 16 MiB, with the offset left at the end, and on
// past the size seen at the start when the file grows; a failed
// write and a file cut short end as with one thread; with no thread to be had it sifts
// alone.
#include "bytes.h"
#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr size_t mib = size_t{1} << 20, piece = 2 * mib;

const std::string &big_input()
{
    static const std::string s = random_bytes(12 * piece + 7, 1);
    return s;
}

int processors()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// evensift with fd 0 at `skip` bytes into dir/in and standard output dir/out; what the
// shell's cat after it reads of fd 0 goes to dir/rest.
Invocation sift_from(const std::string &dir, size_t skip)
{
    std::string skipping =
        skip == 0 ? ":" : "dd bs=" + std::to_string(skip) + " count=1 of=/dev/null 2>/dev/null";
    std::string script = skipping + "; \"$0\" > out || exit $?; exec cat > rest";
    return {.args = {"sh", "-c", script, tool("evensift")},
            .program = "/bin/sh",
            .stdin_path = dir + "/in",
            .cwd = dir};
}

TEST(SiftThreads, TheSameBytesAsOneThreadFromEveryOffsetAndSize)
{
    struct {
        size_t size, skip;
    } cases[] = {
        {16 * mib - 1, 0},       {16 * mib, 0},           {16 * mib + 1, 0},
        {9 * piece + 3, 0},      {9 * piece + 3, 1},      {9 * piece + 3, 12345},
        {10 * piece, piece - 1}, {10 * piece, piece + 1}, {12 * piece + 7, 3 * piece},
        {12 * piece + 7, 2},
    };
    const std::string &all = big_input();
    for (const auto &c : cases) {
        std::string what = std::to_string(c.size) + " bytes from " + std::to_string(c.skip);
        std::string dir = make_temp_dir();
        std::string in = all.substr(0, c.size);
        write_file(dir + "/in", in);
        Result r = run(sift_from(dir, c.skip));
        EXPECT_TRUE(r.exited && r.status == 0) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_TRUE(read_file(dir + "/out") == even_bytes(in, c.skip)) << what;
        EXPECT_EQ(read_file(dir + "/rest"), "") << what << ": fd 0 not left at the end";
    }
}

TEST(SiftThreads, BytesAddedMeanwhileAreSiftedAfterAtTheRightParity)
{
    // The file, of odd size, grows by three zero bytes at the first write: the threads sift
    // the size seen at the start, and one thread the rest.
    std::string dir = make_temp_dir();
    write_file(dir + "/in", big_input());
    Invocation how{.args = {"evensift"},
                   .stdin_path = dir + "/in",
                   .stdout_path = dir + "/out",
                   .extra_env = preload_env("truncate_input")};
    how.extra_env.push_back("TRUNCATE_PATH=" + dir + "/in");
    how.extra_env.push_back("TRUNCATE_TO=" + std::to_string(big_input().size() + 3));
    Result r = run(how);
    EXPECT_TRUE(r.exited && r.status == 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir + "/out") == even_bytes(big_input() + std::string(3, '\0'), 0));
}

TEST(SiftThreads, StartsItsThreadsOnlyIntoAFileAndSiftsAloneWithoutThem)
{
    if (processors() < 2)
        GTEST_SKIP() << "one processor: evensift would not try to start threads";
    std::string dir = make_temp_dir();
    write_file(dir + "/in", big_input());
    std::string want = even_bytes(big_input(), 0);
    for (bool to_file : {true, false}) {
        const char *what = to_file ? "into a file" : "into a pipe";
        unlink((dir + "/log").c_str());
        Invocation how{.args = {"evensift"},
                       .stdin_path = dir + "/in",
                       .stdout_path = to_file ? dir + "/out" : "",
                       .extra_env = preload_env("no_threads")};
        how.extra_env.push_back("NO_THREADS_LOG=" + dir + "/log");
        Result r = run(how);
        EXPECT_TRUE(r.exited && r.status == 0) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_TRUE((to_file ? read_file(dir + "/out") : r.out) == want) << what;
        EXPECT_EQ(access((dir + "/log").c_str(), F_OK) == 0, to_file) << what;
    }
}

TEST(SiftThreads, AFailedWriteOrAFileCutShortEndsAsWithOneThread)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/in", big_input());
    std::string want = even_bytes(big_input(), 0);

    // SIGXFSZ ignored: the pieces' writes stop at the limit, not a byte more or less.
    const unsigned long limit = 5 * mib + 11;
    Result limited = run({.args = {"evensift"},
                          .stdin_path = dir + "/in",
                          .stdout_path = dir + "/out",
                          .file_size_limit = limit});
    expect_fatal(limited, "write error", EFBIG, "beyond the file size limit");
    EXPECT_TRUE(read_file(dir + "/out") == want.substr(0, limit));

    Invocation cut{.args = {"evensift"},
                   .stdin_path = dir + "/in",
                   .stdout_path = dir + "/out",
                   .extra_env = preload_env("truncate_input")};
    cut.extra_env.push_back("TRUNCATE_PATH=" + dir + "/in");
    cut.extra_env.push_back("TRUNCATE_AFTER_WRITES=2");
    Result r = run(cut);
    expect_fatal(r, "read error", EIO, "input cut short");
    std::string out = read_file(dir + "/out");
    EXPECT_TRUE(want.starts_with(out));
    EXPECT_LT(out.size(), want.size());
}

}  // namespace
