// The support library seen from a child process: the exact bytes of the trace and
// fatal-error lines, and each wrapper's failure path (message, errno, status 1).
#include "debug.h"
#include "run.h"
#include "stderr_lines.h"
#include "wrappers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Forks a child for each scenario, runs a lambda there, and checks in the parent what the child
// wrote and how it ended. in_child fills a Captured, exit_code decodes its raw status, and the pid
// goes into the expected trace or fatal line. Expectations stay in the parent because a failure
// recorded in the child would be lost with its copy of memory. Results found inside a child
// therefore travel back as printed text.
struct Captured {
    std::string out, err;
    pid_t pid;
    int status;  // raw wait status
};

// Runs fn in a child whose stdout and stderr go to pipes; the child ends with 0 if fn returns.
Captured in_child(const std::function<void()> &fn)
{
    int out[2], err[2];
    if (pipe(out) || pipe(err))
        abort();
    // Text still buffered here would be copied by fork and written a second time into the child's
    // pipe.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        // Unbuffered stderr, as in a fresh process.
        setvbuf(stderr, nullptr, _IONBF, 0);
        // Full buffering holds printed text back until a flush or exit, which lets a test tell
        // whether a wrapper flushed it.
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        fn();
        // _exit writes out no stdio buffers and runs no exit handlers inherited from the test
        // process, so stdout is flushed by hand.
        fflush(stdout);
        _exit(0);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // hang.
    close(out[1]);
    close(err[1]);
    Captured c{{}, {}, pid, 0};
    // Small outputs: read stderr after stdout; neither fills a pipe in these tests.
    for (auto [fd, sink] : {std::pair{out[0], &c.out}, std::pair{err[0], &c.err}}) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            sink->append(buf, (size_t)n);
        close(fd);
    }
    // Reaped only after draining: a child blocked on a full pipe could never exit.
    waitpid(pid, &c.status, 0);
    return c;
}

// A child killed by a signal gives -1, which no real exit code (0 to 255) can equal.
int exit_code(const Captured &c)
{
    return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1;
}

TEST(Trace, FormatsFileLineAndMessage)
{
    Captured c = in_child([] { _debug("bankjudge.cpp", 7, "Fill pid=%d creat", 4242); });
    EXPECT_EQ(c.err, trace_line(c.pid, "bankjudge.cpp", 7, "Fill pid=4242 creat"));
    EXPECT_EQ(exit_code(c), 0);
}

TEST(Trace, MessageLengths)
{
    // A message is cut at 199 characters: 250 in, the first 199 out.
    const std::string s199(199, 'm'), s250(250, 'm');
    struct Case {
        std::string message, written;
    } cases[] = {
        {"", ""},
        {s199, s199},
        {s250, s250.substr(0, 199)},
        {"100%", "100%"},  // a percent sign arriving through a value is literal
    };
    for (const Case &k : cases) {
        Captured c = in_child([&] { _debug("f.cpp", 1, "%s", k.message.c_str()); });
        EXPECT_EQ(c.err, trace_line(c.pid, "f.cpp", 1, k.written)) << k.message.size();
    }
}

TEST(Trace, MacroPassesBareFileNameAndLine)
{
    // The TRACE call must stay on the very next line for this number to match.
    const int line = __LINE__ + 1;
    Captured c = in_child([] { TRACE("x=%d", 5); });
    EXPECT_EQ(c.err, trace_line(c.pid, "support_test.cpp", line, "x=5"));
}

TEST(Trace, ReturnsWhenStderrIsClosed)
{
    Captured c = in_child([] {
        close(2);
        _debug("f.cpp", 1, "lost");
        printf("returned\n");
    });
    EXPECT_EQ(c.out, "returned\n");
    EXPECT_EQ(exit_code(c), 0);
}

TEST(ErrSys, ReportsSavedErrnoFlushesStdoutAndEndsWithOne)
{
    // in_child's own flush is never reached if err_sys ends the process, so "pending" arrives only
    // if that ending writes it out.
    Captured c = in_child([] {
        printf("pending");  // still in the stdio buffer when err_sys is called
        // Set after printf, which may itself change errno.
        errno = ENOENT;
        err_sys("open error");
    });
    EXPECT_EQ(c.out, "pending");
    EXPECT_EQ(c.err, fatal_line(c.pid, "open error", ENOENT));
    EXPECT_EQ(exit_code(c), 1);
}

TEST(ErrSys, MessageWithPercentIsLiteral)
{
    Captured c = in_child([] {
        errno = EIO;
        err_sys("100% %s %d");
    });
    EXPECT_EQ(c.err, fatal_line(c.pid, "100% %s %d", EIO));
}

struct WrapperCase {
    const char *name;
    std::function<void()> call;
    const char *message;
    // The errno value whose text the fatal line must carry.
    int err;
    int status;
};

TEST(Wrappers, EachFailureEndsTheProcessWithItsMessage)
{
    char buf[4];
    char *const args[] = {const_cast<char *>("nowhere"), nullptr};
    // execvp reports the first error other than ENOENT it meets on the way: a directory of
    // the runner's PATH it may not search would make it EACCES. One empty directory is a
    // PATH where the only answer is ENOENT.
    const std::string empty_path = make_temp_dir();
    WrapperCase cases[] = {
        {"Open missing", [] { Open("/nonexistent/file", O_RDONLY); }, "open error", ENOENT, 1},
        {"Open O_EXCL existing", [] { Open("/", O_WRONLY | O_CREAT | O_EXCL, 0600); }, "open error",
         EEXIST, 1},
        {"Close unopened", [] { Close(77); }, "close error", EBADF, 1},
        {"Read unopened", [&] { Read(77, buf, 1); }, "read error", EBADF, 1},
        {"Write read-only", [] { Write(Open("/dev/null", O_RDONLY), "x", 1); }, "write error",
         EBADF, 1},
        {"Write full device", [] { Write(Open("/dev/full", O_WRONLY), "x", 1); }, "write error",
         ENOSPC, 1},
        {"Lseek pipe",
         [] {
             int p[2];
             if (pipe(p) == 0)
                 Lseek(p[0], 0, SEEK_SET);
         },
         "lseek error", ESPIPE, 1},
        {"Kill missing pid", [] { Kill(INT_MAX, 0); }, "kill error", ESRCH, 1},
        {"Wait no children",
         [] {
             int s;
             Wait(&s);
         },
         "wait error", ECHILD, 1},
        {"Waitpid no children",
         [] {
             int s;
             Waitpid(-1, &s, 0);
         },
         "waitpid error", ECHILD, 1},
        {"Execv missing", [&] { Execv("/nonexistent/prog", args); }, "execv error", ENOENT, 127},
        {"Execvp missing",
         [&] {
             setenv("PATH", empty_path.c_str(), 1);
             Execvp("no-such-program-anywhere", args);
         },
         "execv error", ENOENT, 127},
    };
    for (const WrapperCase &k : cases) {
        Captured c = in_child([&] {
            k.call();
            printf("returned");
        });
        EXPECT_EQ(c.err, fatal_line(c.pid, k.message, k.err)) << k.name;
        EXPECT_EQ(c.out, "") << k.name;
        EXPECT_EQ(exit_code(c), k.status) << k.name;
    }
}

TEST(Wrappers, SuccessReturnsTheCallsResult)
{
    Captured c = in_child([] {
        char buf[8];
        int p[2];
        if (pipe(p))
            abort();
        printf("read at end: %zd\n", (close(p[1]), Read(p[0], buf, sizeof buf)));
        printf("close: %d\n", Close(p[0]));
        int fd = Open("/dev/null", O_RDONLY, 0777);  // a mode without O_CREAT is ignored
        printf("lowest descriptor: %d\n", fd == p[0] ? 1 : 0);
        printf("lseek: %lld\n", (long long)Lseek(Open("/proc/self/exe", O_RDONLY), 5, SEEK_SET));
        Kill(getpid(), 0);
        int status = 0;
        // Flushed first: under ThreadSanitizer even the child's _exit flushes stdio, which
        // would write the lines above a second time.
        fflush(stdout);
        pid_t child = Fork();
        if (child == 0)
            _exit(3);
        pid_t reaped = Wait(&status);
        printf("wait: %d %d\n", reaped == child, WEXITSTATUS(status));
        printf("write: %zd\n", Write(Open("/dev/null", O_WRONLY), "abc", 3));
    });
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.out,
              "read at end: 0\nclose: 0\nlowest descriptor: 1\nlseek: 5\nwait: 1 3\nwrite: 3\n");
}

TEST(Wrappers, OpenCreatesWithModeLessUmask)
{
    // Made in the parent, so that the directory outlives the child and can be examined afterwards.
    std::string path = make_temp_dir() + "/made";
    Captured c = in_child([&] {
        // Changes the child's mask only. 0644 without the bits of 077 leaves 0600.
        umask(077);
        Open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    });
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << c.err;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TestSupport, TempDirsGoWithTheProcessThatMadeThem)
{
    // A child makes two, one with a tree too deep to name in one path, and a grandchild
    // that ends through exit leaves them in place; the child's own end removes them.
    Captured c = in_child([] {
        std::string shallow = make_temp_dir(), deep = make_temp_dir();
        write_file(shallow + "/f", "x");
        int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
        // 25 names of 200 characters plus slashes make about 5000, beyond Linux's 4096-byte path
        // limit, hence the steps relative to a descriptor.
        for (int level = 0; level < 25; ++level) {
            std::string name(200, (char)('a' + level));
            if (mkdirat(fd, name.c_str(), 0700) != 0)
                abort();
            int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            fd = next;
        }
        close(openat(fd, "leaf", O_WRONLY | O_CREAT, 0600));
        close(fd);
        // Nothing has been printed yet, so the grandchild's exit has no copied output to flush.
        pid_t grandchild = fork();
        if (grandchild == 0)
            exit(0);
        // Waiting first makes the stat below see the state after the grandchild's exit handlers
        // have run.
        waitpid(grandchild, nullptr, 0);
        struct stat st;
        printf("%s\n%s\n%d", shallow.c_str(), deep.c_str(),
               stat((shallow + "/f").c_str(), &st) == 0);
        fflush(stdout);
        // Returning would end in in_child's _exit, which skips the exit-time removal under test.
        exit(0);
    });
    // With no newline at all, nl + 1 wraps to 0 and the second search fails too, so checking nl2
    // covers both.
    size_t nl = c.out.find('\n'), nl2 = c.out.find('\n', nl + 1);
    ASSERT_NE(nl2, std::string::npos) << c.out << c.err;
    EXPECT_EQ(c.out.substr(nl2 + 1), "1") << "removed by the grandchild's exit";
    struct stat st;
    // in_child has already reaped the child, so its removal of both trees is over by now.
    EXPECT_NE(stat(c.out.substr(0, nl).c_str(), &st), 0);
    EXPECT_NE(stat(c.out.substr(nl + 1, nl2 - nl - 1).c_str(), &st), 0);
}

}  // namespace
