// The named outputs of rlepack F and rlexpand F.Z: written into a file with no name in
// the output's directory, or where the filesystem cannot make one (a preloaded seam here)
// into a hidden temporary beside the name, and put in place whole once the run has
// succeeded. A failed or interrupted run leaves the name as it was and no temporary; a
// link under the name is replaced, never written through; standard output keeps what was
// written.
#include "rle_reference.h"
#include "rle_tool_test.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>

using namespace rle_test;

namespace {

std::string as_is(const std::string &plain)
{
    return plain;
}

// One tool's named run: `in` is the argument, made from `contents`; `out` its output,
// which holds `output` of the same plain bytes once the run has succeeded.
struct Tool {
    const char *program;
    const char *in, *out;
    std::string (*contents)(const std::string &plain);
    std::string (*output)(const std::string &plain);
    // An output that exists already ends the run at start with "open error" (EEXIST);
    // otherwise it is replaced at the end.
    bool refuses_existing;
};

const Tool tools[] = {
    {"rlepack", "f", "f.Z", as_is, reference_pack, false},
    {"rlexpand", "f.Z", "f", reference_pack, as_is, true},
};

// The two ways a named output is written: into a file with no name (O_TMPFILE), or, on a
// filesystem that cannot make one, into a hidden temporary beside the name.
struct Way {
    const char *name;
    std::vector<std::string> env;
    bool named_temporary;
};

const Way ways[] = {
    {"unnamed file", {}, false},
    {"named temporary", preload_env("no_tmpfile"), true},
};

// Input of several read blocks that packs to about its own size, so that output is
// written before a later read, and beyond the file size limit of the tests.
std::string big_plain()
{
    std::mt19937 gen(41);
    std::string s(1024 * 1024 + 3, '\0');
    for (char &c : s)
        c = (char)gen();
    return s;
}

// What a test compares of a file it expects untouched; `present` false for no file.
struct FileId {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    std::string bytes;  // of a regular file
    bool operator==(const FileId &) const = default;
};

FileId id_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return {};
    FileId id{true, st.st_dev, st.st_ino, st.st_mode, st.st_uid, ""};
    if (S_ISREG(st.st_mode))
        id.bytes = read_file(path);
    return id;
}

// A signal set of /proc/PID/status ("SigCgt", "SigIgn") as a mask: bit n-1 is signal n.
uint64_t signal_mask(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    ADD_FAILURE() << "no " << field << " for pid " << pid;
    return 0;
}

bool has(uint64_t mask, int sig)
{
    return (mask >> (sig - 1)) & 1;
}

// Waits up to ten seconds for cond.
template <class Cond>
bool eventually(Cond cond)
{
    for (int i = 0; i < 10000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The temporaries in dir that hold something, once there are `count` of them.
std::vector<std::string> written_temporaries(const std::string &dir, size_t count)
{
    std::vector<std::string> found;
    eventually([&] {
        found = temporaries(dir);
        return found.size() == count && std::all_of(found.begin(), found.end(), [&](auto &n) {
                   return size_of(dir + "/" + n) > 0;
               });
    });
    return found;
}

// The name the temporary of `program` for the output `out` has: a dot, the output's
// name, the program's and six characters.
bool is_temporary_of(const std::string &program, const std::string &out, const std::string &name)
{
    std::string prefix = "." + out + "." + program + "-";
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + (long)prefix.size(), name.end(),
                       [](char c) { return isalnum((unsigned char)c) != 0; });
}

// Every signal from 1 to 31 whose default action ends the process.
const int removal_signals[] = {
    SIGINT,  SIGTERM, SIGHUP,    SIGXFSZ, SIGXCPU,   SIGQUIT, SIGPIPE, SIGALRM,
    SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGPOLL,   SIGSYS,  SIGABRT, SIGSEGV,
    SIGBUS,  SIGFPE,  SIGILL,    SIGTRAP, SIGSTKFLT, SIGPWR,
};

bool is_fault(int sig)
{
    return sig == SIGABRT || sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL ||
           sig == SIGTRAP;
}

// SIGXFSZ, SIGXCPU, SIGQUIT and the faults dump core by default; a core file would land in the
// test's directory.
struct NoCoreFiles {
    rlimit old{};
    NoCoreFiles()
    {
        getrlimit(RLIMIT_CORE, &old);
        rlimit none{0, old.rlim_max};
        setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreFiles()
    {
        setrlimit(RLIMIT_CORE, &old);
    }
};

// Starts a program with the default action for the removal signals, whatever this test
// inherited (a background job ignores SIGINT), except `ignored` (0: none), set to ignore.
Child spawn_with_signals(const Invocation &how, int ignored = 0)
{
    const size_t n = std::size(removal_signals);
    struct sigaction act {
    }, old[n];
    for (size_t i = 0; i < n; ++i) {
        act.sa_handler = removal_signals[i] == ignored ? SIG_IGN : SIG_DFL;
        sigaction(removal_signals[i], &act, &old[i]);
    }
    Child c = spawn(how);
    for (size_t i = 0; i < n; ++i)
        sigaction(removal_signals[i], &old[i], nullptr);
    return c;
}

// A named run whose input is a FIFO, so that it stays in the middle of its run for as
// long as the test keeps the writing end open. The test feeds it with `writer`.
struct MidRun {
    Child child;
    int writer = -1;
};

// Starts t on a FIFO named in_path under dir, once `first_bytes` have reached its
// temporary; `arg` is the argument it is given (default: the FIFO's own name).
MidRun start_on_fifo(const Tool &t, const std::string &dir, const std::string &first_bytes,
                     int ignored = 0, const std::string &sub = "",
                     const std::vector<std::string> &extra_env = {})
{
    std::string arg = sub.empty() ? t.in : sub + "/" + t.in;
    std::string fifo = dir + "/" + arg;
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    MidRun m{
        spawn_with_signals({.args = {t.program, arg}, .cwd = dir, .extra_env = extra_env}, ignored),
        -1};
    // Refused (ENXIO) until the program has opened its end for reading.
    EXPECT_TRUE(eventually([&] {
        m.writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return m.writer >= 0;
    })) << t.program;
    EXPECT_EQ(write(m.writer, first_bytes.data(), first_bytes.size()), (ssize_t)first_bytes.size());
    std::string out_dir = sub.empty() ? dir : dir + "/" + sub;
    EXPECT_TRUE(eventually([&] { return written_in(m.child.pid, out_dir) > 0; }))
        << t.program << ": nothing written";
    return m;
}

Result finish(MidRun &m)
{
    if (m.writer >= 0)
        close(m.writer);
    for (int fd : {m.child.in, m.child.out, m.child.err})
        if (fd >= 0)
            close(fd);
    return reap(m.child.pid);
}

TEST(NamedOutput, TheOutputAppearsWholeFromAFileBesideIt)
{
    ScopedUmask um(022);
    for (const Way &way : ways) {
        for (const Tool &t : tools) {
            std::string what = std::string(t.program) + ", " + way.name;
            std::string dir = make_temp_dir();
            ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
            if (!t.refuses_existing)
                write_file(dir + "/sub/" + t.out, "old");
            FileId before = id_of(dir + "/sub/" + t.out);
            std::vector<std::string> names_expected = entries(dir + "/sub");
            names_expected.push_back(t.in);  // the FIFO
            std::sort(names_expected.begin(), names_expected.end());
            MidRun m = start_on_fifo(t, dir, t.contents("abc"), 0, "sub", way.env);
            // Mid-run: the name is as it was, and the file written is in the output's
            // directory, with no name or a hidden one.
            std::string written = "/proc/" + std::to_string(m.child.pid) + "/fd/1";
            struct stat out {
            }, sub{};
            ASSERT_EQ(stat(written.c_str(), &out), 0) << what;
            ASSERT_EQ(stat((dir + "/sub").c_str(), &sub), 0) << what;
            EXPECT_EQ(out.st_dev, sub.st_dev) << what;
            EXPECT_EQ(out.st_mode & 07777, 0600u) << what;
            std::vector<std::string> temps = temporaries(dir + "/sub");
            if (way.named_temporary) {
                ASSERT_EQ(temps.size(), 1u) << what;
                EXPECT_TRUE(is_temporary_of(t.program, t.out, temps[0]))
                    << what << ": " << temps[0];
                EXPECT_EQ(mode_of(dir + "/sub/" + temps[0]), 0600u) << what;
                EXPECT_EQ(out.st_nlink, 1u) << what;
            } else {
                EXPECT_EQ(out.st_nlink, 0u) << what << ": the file has a name";
                EXPECT_EQ(entries(dir + "/sub"), names_expected) << what;
            }
            EXPECT_TRUE(temporaries(dir).empty()) << what;
            EXPECT_TRUE(id_of(dir + "/sub/" + t.out) == before) << what;

            std::string rest = t.contents("defff");
            EXPECT_EQ(write(m.writer, rest.data(), rest.size()), (ssize_t)rest.size());
            Result r = finish(m);
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(read_file(dir + "/sub/" + t.out), t.output("abcdefff")) << what;
            EXPECT_TRUE(temporaries(dir + "/sub").empty()) << what;
        }
    }
}

TEST(NamedOutput, AnOutputNameOfTheLongestLengthStillHasItsTemporary)
{
    // The temporary's name is cut to fit one file name: 255 bytes on Linux filesystems.
    std::string name(253, 'n');
    struct {
        const char *program;
        std::string in, out, contents, output;
    } cases[] = {
        {"rlepack", name, name + ".Z", "nnnn", reference_pack("nnnn")},
        {"rlexpand", name + ".Z", name, reference_pack("nnnn"), "nnnn"},
    };
    for (auto &k : cases) {
        std::string dir = make_temp_dir();
        write_file(dir + "/" + k.in, k.contents);
        Result r = run({.args = {k.program, k.in}, .cwd = dir});
        EXPECT_EQ(r.err, "") << k.program;
        EXPECT_EQ(r.status, 0) << k.program;
        EXPECT_EQ(read_file(dir + "/" + k.out), k.output) << k.program;
        EXPECT_TRUE(temporaries(dir).empty()) << k.program;
    }
}

TEST(NamedOutput, ADirectoryAsInputLeavesTheNameAsItWas)
{
    for (const Tool &t : tools) {
        for (bool existed : {false, true}) {
            std::string what = std::string(t.program) + (existed ? ", output there before" : "");
            std::string dir = make_temp_dir();
            ASSERT_EQ(mkdir((dir + "/" + t.in).c_str(), 0700), 0);
            if (existed)
                write_file(dir + "/" + t.out, "archive");
            FileId before = id_of(dir + "/" + t.out);
            Result r = run({.args = {t.program, t.in}, .cwd = dir});
            if (existed && t.refuses_existing)
                expect_fatal(r, "open error", EEXIST, what);
            else
                expect_fatal(r, "read error", EISDIR, what);
            EXPECT_TRUE(id_of(dir + "/" + t.out) == before) << what;
            EXPECT_TRUE(temporaries(dir).empty()) << what;
        }
    }
}

TEST(NamedOutput, AFailureAfterOutputWasWrittenLeavesTheNameAsItWas)
{
    std::string plain = big_plain();
    for (const Tool &t : tools) {
        std::string input = t.contents(plain);
        FatalCase cases[] = {
            {"a read fails after the first block",
             {.args = {t.program, t.in}, .extra_env = preload_env("fail_read")},
             "read error",
             EIO},
            {"a write fails part way",
             {.args = {t.program, t.in}, .file_size_limit = 100000},
             "write error",
             EFBIG},
        };
        for (FatalCase &k : cases) {
            for (bool existed : {false, true}) {
                std::string what = std::string(t.program) + ", " + k.name +
                                   (existed ? ", output there before" : "");
                std::string dir = make_temp_dir();
                write_file(dir + "/" + t.in, input);
                if (existed)
                    write_file(dir + "/" + t.out, "old");
                FileId before = id_of(dir + "/" + t.out);
                k.how.cwd = dir;
                Result r = run(k.how);
                if (existed && t.refuses_existing)
                    expect_fatal(r, "open error", EEXIST, what);
                else
                    expect_fatal(r, k.message, k.err, what);
                EXPECT_TRUE(id_of(dir + "/" + t.out) == before) << what;
                EXPECT_TRUE(temporaries(dir).empty()) << what;
                EXPECT_TRUE(read_file(dir + "/" + t.in) == input) << what;
            }
        }
    }
}

TEST(NamedOutput, OnStandardOutputAFailureRemovesNothing)
{
    // The same failures with the output on a file given as standard output: what was
    // written stays, a true prefix of the whole output.
    std::string plain = big_plain();
    for (const Tool &t : tools) {
        std::string input = t.contents(plain);
        std::string whole = t.output(plain);
        std::string dir = make_temp_dir();
        write_file(dir + "/in", input);
        FatalCase cases[] = {
            {"a read fails after the first block",
             {.args = {t.program},
              .stdin_path = dir + "/in",
              .stdout_path = dir + "/out1",
              .extra_env = preload_env("fail_read")},
             "read error",
             EIO},
            {"a write fails part way",
             {.args = {t.program},
              .stdin_path = dir + "/in",
              .stdout_path = dir + "/out2",
              .file_size_limit = 100000},
             "write error",
             EFBIG},
        };
        for (auto &k : cases) {
            std::string what = std::string(t.program) + ", " + k.name;
            Result r = run(k.how);
            expect_fatal(r, k.message, k.err, what);
            std::string kept = read_file(k.how.stdout_path);
            EXPECT_GT(kept.size(), 0u) << what;
            EXPECT_LT(kept.size(), whole.size()) << what;
            EXPECT_TRUE(whole.starts_with(kept)) << what;
        }
    }
    // A truncated stream on standard output: the whole items before the cut stay.
    std::string dir = make_temp_dir();
    write_file(dir + "/in", bytes("61 62 00 63"));
    Result r = run({.args = {"rlexpand"}, .stdin_path = dir + "/in", .stdout_path = dir + "/out"});
    EXPECT_EQ(r.err, "Flux comprimit truncat\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir + "/out"), "ab");
}

TEST(NamedOutput, ATruncatedPackedFileLeavesNoOutput)
{
    std::string dir = make_temp_dir();
    // Whole items for 300,003 bytes, then a run item cut after its escape byte.
    write_file(dir + "/f.Z", bytes("61 62 63 00 64 00 e0 93 04 00 00"));
    Result r = run({.args = {"rlexpand", "f.Z"}, .cwd = dir});
    EXPECT_EQ(r.err, "Flux comprimit truncat\n");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"f.Z"});
}

TEST(NamedOutput, EachSignalRemovesTheTemporaryAndEndsTheProcessByIt)
{
    NoCoreFiles no_core;
    for (const Way &way : ways) {
        for (const Tool &t : tools) {
            for (int sig : removal_signals) {
                std::string what = std::string(t.program) + ", " + way.name + ", " + strsignal(sig);
                std::string dir = make_temp_dir();
                if (!t.refuses_existing)
                    write_file(dir + "/" + t.out, "old");
                FileId before = id_of(dir + "/" + t.out);
                MidRun m = start_on_fifo(t, dir, t.contents("abc"), 0, "", way.env);
                if (way.named_temporary) {
                    EXPECT_EQ(temporaries(dir).size(), 1u) << what;
                }
                uint64_t caught = signal_mask(m.child.pid, "SigCgt");
                for (int s : removal_signals)
                    EXPECT_TRUE(has(caught, s)) << what << ": signal " << s << " not caught";
                ASSERT_EQ(kill(m.child.pid, sig), 0);
                Result r = finish(m);
                EXPECT_FALSE(r.exited) << what;
                EXPECT_EQ(r.signal, sig) << what;
                EXPECT_TRUE(id_of(dir + "/" + t.out) == before) << what;
                EXPECT_TRUE(temporaries(dir).empty()) << what;
                EXPECT_TRUE(exists(dir + "/" + t.in)) << what;
            }
        }
    }
}

TEST(NamedOutput, TheFileSizeLimitEndsTheRunBySigxfszAndRemovesTheTemporary)
{
    // As `(ulimit -f 200; rlepack f)` in a shell: the write past the limit raises SIGXFSZ.
    NoCoreFiles no_core;
    std::string plain = big_plain();
    for (const Way &way : ways) {
        for (const Tool &t : tools) {
            std::string what = std::string(t.program) + ", " + way.name;
            std::string dir = make_temp_dir();
            write_file(dir + "/" + t.in, t.contents(plain));
            if (!t.refuses_existing)
                write_file(dir + "/" + t.out, "old");
            FileId before = id_of(dir + "/" + t.out);
            Child c = spawn_with_signals(
                {.args = {"sh", "-c", "ulimit -f 200 && exec \"$0\" \"$1\"", tool(t.program), t.in},
                 .program = "/bin/sh",
                 .cwd = dir,
                 .extra_env = way.env});
            close(c.in);
            close(c.out);
            std::string err = read_for(c.err, -1);
            close(c.err);
            Result r = reap(c.pid);
            EXPECT_FALSE(r.exited) << what << ": " << err;
            EXPECT_EQ(r.signal, SIGXFSZ) << what;
            EXPECT_TRUE(id_of(dir + "/" + t.out) == before) << what;
            EXPECT_TRUE(temporaries(dir).empty()) << what;
        }
    }
}

TEST(NamedOutput, TheCpuTimeLimitEndsTheRunBySigxcpuAndRemovesTheTemporary)
{
    // As `(ulimit -St 1; rlepack Z)` in a shell on an endless input (Z a link to
    // /dev/zero, which packs to long runs and unpacks to nothing): after a second of CPU
    // time the kernel sends SIGXCPU. Into a named temporary, where an end that skipped
    // the cleanup would leave a file behind.
    NoCoreFiles no_core;
    const Way &way = ways[1];
    for (const Tool &t : tools) {
        std::string what = std::string(t.program) + ", " + way.name;
        std::string dir = make_temp_dir();
        ASSERT_EQ(symlink("/dev/zero", (dir + "/" + t.in).c_str()), 0);
        if (!t.refuses_existing)
            write_file(dir + "/" + t.out, "old");
        FileId before = id_of(dir + "/" + t.out);
        Child c = spawn_with_signals(
            {.args = {"sh", "-c", "ulimit -St 1 && exec \"$0\" \"$1\"", tool(t.program), t.in},
             .program = "/bin/sh",
             .cwd = dir,
             .extra_env = way.env});
        close(c.in);
        close(c.out);
        std::string err = read_for(c.err, -1);
        close(c.err);
        Result r = reap(c.pid);
        EXPECT_FALSE(r.exited) << what << ": " << err;
        EXPECT_EQ(r.signal, SIGXCPU) << what;
        EXPECT_TRUE(id_of(dir + "/" + t.out) == before) << what;
        EXPECT_TRUE(temporaries(dir).empty()) << what;
    }
}

TEST(NamedOutput, ASignalInheritedAsIgnoredStaysIgnored)
{
    // As under nohup, or for a background job's SIGINT: the signal changes nothing, and
    // the run completes.
    for (int sig : {SIGHUP, SIGINT, SIGUSR1}) {
        for (const Tool &t : tools) {
            std::string what = std::string(t.program) + ", " + strsignal(sig);
            std::string dir = make_temp_dir();
            MidRun m = start_on_fifo(t, dir, t.contents("abcdd"), sig);
            EXPECT_TRUE(has(signal_mask(m.child.pid, "SigIgn"), sig)) << what;
            EXPECT_FALSE(has(signal_mask(m.child.pid, "SigCgt"), sig)) << what;
            ASSERT_EQ(kill(m.child.pid, sig), 0);
            std::string rest = t.contents("eee");
            EXPECT_EQ(write(m.writer, rest.data(), rest.size()), (ssize_t)rest.size());
            Result r = finish(m);
            EXPECT_TRUE(r.exited) << what;
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(read_file(dir + "/" + t.out), t.output("abcddeee")) << what;
        }
    }
}

TEST(NamedOutput, FiltersKeepEveryInheritedDisposition)
{
    for (const char *program : {"rlepack", "rlexpand"}) {
        Child c = spawn_with_signals({.args = {program}}, SIGINT);
        // Once a first piece is through, it is blocked reading the pipe.
        ASSERT_EQ(write(c.in, "ab", 2), 2);
        EXPECT_EQ(read_some(c.out, 1), "a") << program;
        // The faults are left out: a sanitizer's runtime catches those itself.
        uint64_t caught = signal_mask(c.pid, "SigCgt");
        for (int s : removal_signals) {
            if (!is_fault(s)) {
                EXPECT_FALSE(has(caught, s)) << program << ": signal " << s << " caught";
            }
        }
        EXPECT_TRUE(has(signal_mask(c.pid, "SigIgn"), SIGINT)) << program;
        ASSERT_EQ(kill(c.pid, SIGTERM), 0);
        for (int fd : {c.in, c.out, c.err})
            close(fd);
        Result r = reap(c.pid);
        EXPECT_EQ(r.signal, SIGTERM) << program;
    }
}

TEST(NamedOutput, ConcurrentRunsEachHaveTheirOwnTemporary)
{
    // Two `rlepack mix` at once, each on a FIFO of its own named mix when it starts (the
    // first one's is moved aside once it has opened it). Either the first is interrupted
    // and the second still completes, or both complete and the last one's output stays.
    for (const Way &way : ways)
        for (bool interrupt_first : {true, false}) {
            std::string what = std::string(way.name) +
                               (interrupt_first ? ", first interrupted" : ", both complete");
            std::string dir = make_temp_dir();
            write_file(dir + "/mix.Z", "old");
            Child runs[2];
            int feeds[2];
            for (int i = 0; i < 2; ++i) {
                std::string fifo = dir + "/mix";
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                runs[i] = spawn_with_signals(
                    {.args = {"rlepack", "mix"}, .cwd = dir, .extra_env = way.env});
                ASSERT_TRUE(eventually([&] {
                    feeds[i] = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    return feeds[i] >= 0;
                })) << what;
                if (i == 0) {
                    ASSERT_EQ(rename(fifo.c_str(), (dir + "/first").c_str()), 0);
                }
            }
            const std::string plain[2] = {"aaaab", "bbbbbbbbc"};
            for (int i = 0; i < 2; ++i)
                ASSERT_EQ(write(feeds[i], plain[i].data(), plain[i].size()),
                          (ssize_t)plain[i].size());
            for (Child &c : runs)
                EXPECT_TRUE(eventually([&] { return written_in(c.pid, dir) > 0; })) << what;
            std::vector<std::string> temps = written_temporaries(dir, way.named_temporary ? 2 : 0);
            ASSERT_EQ(temps.size(), way.named_temporary ? 2u : 0u) << what;
            for (const std::string &name : temps)
                EXPECT_TRUE(is_temporary_of("rlepack", "mix.Z", name)) << name;
            EXPECT_EQ(read_file(dir + "/mix.Z"), "old") << what;

            auto end = [&](int i) {
                close(feeds[i]);
                for (int fd : {runs[i].in, runs[i].out, runs[i].err})
                    close(fd);
                return reap(runs[i].pid);
            };
            if (interrupt_first) {
                ASSERT_EQ(kill(runs[0].pid, SIGINT), 0);
                Result r = end(0);
                EXPECT_EQ(r.signal, SIGINT) << what;
                EXPECT_EQ(temporaries(dir).size(), way.named_temporary ? 1u : 0u)
                    << what << ": the other run's is kept";
                EXPECT_EQ(read_file(dir + "/mix.Z"), "old") << what;
                r = end(1);
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(read_file(dir + "/mix.Z"), reference_pack(plain[1])) << what;
            } else {
                EXPECT_EQ(end(1).status, 0) << what;
                EXPECT_EQ(read_file(dir + "/mix.Z"), reference_pack(plain[1])) << what;
                EXPECT_EQ(end(0).status, 0) << what;
                EXPECT_EQ(read_file(dir + "/mix.Z"), reference_pack(plain[0])) << what;
            }
            EXPECT_TRUE(temporaries(dir).empty()) << what;
        }
}

// An existing F.Z that rlepack replaces, and whatever it led to, which stays as it was.
struct Replaced {
    const char *name;
    std::function<void(const std::string &dir)> make;
    std::string other;  // a file F.Z led to or shared, "" for none
    mode_t mode;        // the new F.Z's mode, under umask 022
    bool needs_root;    // to give a file to another user
};

void write_with_mode(const std::string &path, const std::string &bytes, mode_t mode)
{
    write_file(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

const Replaced replaced[] = {
    {"a symbolic link to another file",
     [](const std::string &d) {
         write_with_mode(d + "/victim", "precious\n", 0640);
         ASSERT_EQ(symlink("victim", (d + "/f.Z").c_str()), 0);
     },
     "victim", 0600, false},
    {"a dangling symbolic link",
     [](const std::string &d) { ASSERT_EQ(symlink("newfile", (d + "/f.Z").c_str()), 0); },
     "newfile", 0600, false},
    {"a symbolic link to a device",
     [](const std::string &d) { ASSERT_EQ(symlink("/dev/null", (d + "/f.Z").c_str()), 0); },
     "/dev/null", 0600, false},
    {"a hard link to another file of the runner's",
     [](const std::string &d) {
         write_with_mode(d + "/victim", "precious\n", 0640);
         ASSERT_EQ(link((d + "/victim").c_str(), (d + "/f.Z").c_str()), 0);
     },
     "victim", 0640, false},
    {"a file of the runner's with mode 0644",
     [](const std::string &d) { write_with_mode(d + "/f.Z", "old", 0644); }, "", 0644, false},
    {"a file of another user's with mode 0666",
     [](const std::string &d) {
         write_with_mode(d + "/f.Z", "planted", 0666);
         ASSERT_EQ(chown((d + "/f.Z").c_str(), 65534, 65534), 0) << strerror(errno);
     },
     "", 0600, true},
};

TEST(NamedOutput, AnExistingOutputIsReplacedNeverWrittenThrough)
{
    ScopedUmask um(022);
    const std::string plain = "new contents\n\n\n\n";
    for (const Replaced &k : replaced) {
        if (k.needs_root && geteuid() != 0) {
            std::cout << "not tried without root: " << k.name << "\n";
            continue;
        }
        std::string dir = make_temp_dir();
        write_file(dir + "/f", plain);
        k.make(dir);
        std::string other = k.other.starts_with("/") ? k.other : dir + "/" + k.other;
        FileId other_before = k.other.empty() ? FileId{} : id_of(other);
        FileId old = id_of(dir + "/f.Z");

        Result r = run({.args = {"rlepack", "f"}, .cwd = dir});
        EXPECT_EQ(r.err, "") << k.name;
        EXPECT_EQ(r.status, 0) << k.name;
        struct stat st {};
        ASSERT_EQ(lstat((dir + "/f.Z").c_str(), &st), 0) << k.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << k.name;
        EXPECT_NE(st.st_ino, old.ino) << k.name << ": a new file";
        EXPECT_EQ(st.st_uid, geteuid()) << k.name;
        EXPECT_EQ(st.st_mode & 07777, k.mode) << k.name;
        EXPECT_EQ(read_file(dir + "/f.Z"), reference_pack(plain)) << k.name;
        if (!k.other.empty()) {
            EXPECT_TRUE(id_of(other) == other_before) << k.name << ": " << k.other << " changed";
        }
        EXPECT_TRUE(temporaries(dir).empty()) << k.name;
    }
}

// How rlepack replaces an existing F.Z in one directory: who runs it, the directory,
// the old F.Z, and what comes of it.
struct Replacement {
    const char *name;
    bool as_nobody;  // run as nobody:nogroup, no other groups; else as root
    mode_t dir_mode;
    uid_t dir_owner;
    uid_t old_owner;
    gid_t old_group;
    mode_t old_mode;
    const char *message;  // the refusal's, before anything is packed; nullptr: replaced
    int err;
    gid_t new_group;  // of the new F.Z, when replaced
    mode_t new_mode;
    // Nothing in it is another user's but nobody's: without root, the runner itself takes
    // nobody's place (and its group nogroup's).
    bool runs_without_root;
};

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

const Replacement replacements[] = {
    // As opening it for writing would be.
    {"a write-protected F.Z of the runner's", true, 0755, nobody, nobody, nogroup, 0444,
     "open error", EACCES, 0, 0, true},
    // Root may give the file any group.
    {"F.Z of a group the runner may give", false, 0755, 0, 0, nogroup, 0660, nullptr, 0, nogroup,
     0660, false},
    // Its group's bits were meant for root's group; the others had read, so both keep that.
    {"F.Z of a group the runner may not give", true, 0755, nobody, nobody, 0, 0664, nullptr, 0,
     nogroup, 0644, false},
    // The rename itself would fail so, after all the packing.
    {"another user's F.Z in a sticky directory", true, 01777, 0, 0, 0, 0666, "rename error", EPERM,
     0, 0, false},
    // Writing into F.Z would work, but no file can be made beside it.
    {"a writable F.Z in a read-only directory", true, 0555, nobody, nobody, nogroup, 0644,
     "open error", EACCES, 0, 0, true},
};

TEST(NamedOutput, ReplacingFDotZDoesNothingThatWritingIntoItCouldNot)
{
    const bool root = geteuid() == 0;
    if (root) {
        Result probe = run({.args = {"rlepack"}, .as_user = nobody, .as_group = nogroup});
        if (probe.status != 0)
            GTEST_SKIP() << "the built programs cannot be run as nobody here: " << probe.err;
    }
    auto user = [&](uid_t id) { return root || id != nobody ? id : geteuid(); };
    auto group = [&](gid_t id) { return root || id != nogroup ? id : getegid(); };
    ScopedUmask um(022);
    const std::string plain = "to be packed\n\n\n\n";
    for (const Replacement &k : replacements) {
        if (!root && !k.runs_without_root) {
            std::cout << "not tried without root: " << k.name << "\n";
            continue;
        }
        std::string base = make_temp_dir();
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        std::string dir = base + "/d";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // A refusal must come before any packing: there the input is a directory, whose
        // reading would fail with its own error.
        if (k.message)
            ASSERT_EQ(mkdir((dir + "/f").c_str(), 0755), 0);
        else
            write_with_mode(dir + "/f", plain, 0644);
        write_with_mode(dir + "/f.Z", "old", k.old_mode);
        ASSERT_EQ(chown((dir + "/f.Z").c_str(), user(k.old_owner), group(k.old_group)), 0);
        ASSERT_EQ(chown(dir.c_str(), user(k.dir_owner), group(k.dir_owner)), 0);
        ASSERT_EQ(chmod(dir.c_str(), k.dir_mode), 0);
        FileId before = id_of(dir + "/f.Z");

        Invocation how{.args = {"rlepack", "f"}, .cwd = dir};
        if (k.as_nobody && root) {
            how.as_user = nobody;
            how.as_group = nogroup;
        }
        Result r = run(how);
        struct stat st {};
        ASSERT_EQ(lstat((dir + "/f.Z").c_str(), &st), 0) << k.name;
        if (k.message) {
            expect_fatal(r, k.message, k.err, k.name);
            EXPECT_TRUE(id_of(dir + "/f.Z") == before) << k.name;
            EXPECT_EQ(st.st_gid, group(k.old_group)) << k.name;
        } else {
            EXPECT_EQ(r.err, "") << k.name;
            EXPECT_EQ(r.status, 0) << k.name;
            EXPECT_NE(st.st_ino, before.ino) << k.name;
            EXPECT_EQ(st.st_uid, k.as_nobody ? user(nobody) : 0) << k.name;
            EXPECT_EQ(st.st_gid, group(k.new_group)) << k.name;
            EXPECT_EQ(st.st_mode & 07777, k.new_mode) << k.name;
            EXPECT_EQ(read_file(dir + "/f.Z"), reference_pack(plain)) << k.name;
        }
        EXPECT_TRUE(temporaries(dir).empty()) << k.name;
        chmod(dir.c_str(), 0755);  // so that the test's directory can be removed
    }
}

TEST(NamedOutput, AnOutputNameHeldByNoFileFailsAtOnce)
{
    // Never opened, so a FIFO cannot hold the run; never replaced.
    struct {
        const char *name;
        std::function<bool(const std::string &path)> make;  // false: cannot be made here
        int err;
    } cases[] = {
        {"a directory", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, EISDIR},
        {"a FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, EEXIST},
        {"a socket",
         [](const std::string &p) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             if (p.size() >= sizeof addr.sun_path)
                 return false;
             strcpy(addr.sun_path, p.c_str());
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             bool made = bind(s, (sockaddr *)&addr, sizeof addr) == 0;
             close(s);
             return made;
         },
         EEXIST},
        {"a device",
         [](const std::string &p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         EEXIST},
    };
    for (auto &k : cases) {
        std::string dir = make_temp_dir();
        write_file(dir + "/f", "fff");
        if (!k.make(dir + "/f.Z")) {
            std::cout << "not tried, cannot make " << k.name << " here: " << strerror(errno)
                      << "\n";
            continue;
        }
        FileId before = id_of(dir + "/f.Z");
        Result r = run({.args = {"rlepack", "f"}, .cwd = dir, .timeout_seconds = 10});
        EXPECT_FALSE(r.timed_out) << k.name;
        expect_fatal(r, "open error", k.err, k.name);
        EXPECT_TRUE(id_of(dir + "/f.Z") == before) << k.name;
        EXPECT_TRUE(temporaries(dir).empty()) << k.name;
    }
}

TEST(NamedOutput, AnOutputThatLeadsToTheInputChangesNeither)
{
    const std::string plain = "some bytes that must survive\n";
    const std::string same = "Fitxer f.Z es el mateix que l'entrada\n";
    for (const char *kind : {"hard link", "symbolic link"}) {
        std::string dir = make_temp_dir();
        write_file(dir + "/f", plain);
        bool hard = std::string(kind) == "hard link";
        ASSERT_EQ(hard ? link((dir + "/f").c_str(), (dir + "/f.Z").c_str())
                       : symlink("f", (dir + "/f.Z").c_str()),
                  0);
        FileId before = id_of(dir + "/f.Z");
        Result r = run({.args = {"rlepack", "f"}, .cwd = dir});
        EXPECT_EQ(r.err, same) << kind;
        EXPECT_EQ(r.out, "") << kind;
        EXPECT_TRUE(r.exited) << kind;
        EXPECT_EQ(r.status, 1) << kind;
        EXPECT_EQ(read_file(dir + "/f"), plain) << kind;
        EXPECT_TRUE(id_of(dir + "/f.Z") == before) << kind << ": the link is kept";
        EXPECT_TRUE(temporaries(dir).empty()) << kind;

        // rlexpand f.Z where f is the same file: refused before anything is read.
        r = run({.args = {"rlexpand", "f.Z"}, .cwd = dir});
        expect_fatal(r, "open error", EEXIST, std::string("rlexpand, ") + kind);
        EXPECT_EQ(read_file(dir + "/f"), plain) << kind;
        EXPECT_TRUE(id_of(dir + "/f.Z") == before) << kind;
    }
}

TEST(NamedOutput, AFileRlexpandRefusesStaysAsItWas)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/f.Z", bytes("00 61 03"));
    write_file(dir + "/f", "old contents");
    ASSERT_EQ(chmod((dir + "/f").c_str(), 0640), 0);
    write_file(dir + "/g.Z", bytes("00 61 03"));
    ASSERT_EQ(symlink("elsewhere", (dir + "/g").c_str()), 0);  // dangling
    FileId f = id_of(dir + "/f"), g = id_of(dir + "/g");
    for (const char *name : {"f.Z", "g.Z"}) {
        Result r = run({.args = {"rlexpand", name}, .cwd = dir});
        expect_fatal(r, "open error", EEXIST, name);
    }
    EXPECT_TRUE(id_of(dir + "/f") == f);
    EXPECT_TRUE(id_of(dir + "/g") == g);
    EXPECT_FALSE(exists(dir + "/elsewhere"));
    EXPECT_TRUE(temporaries(dir).empty());
}

TEST(NamedOutput, AFileThatAppearsDuringRlexpandsRunIsLeftAlone)
{
    // Every way of putting the new file in place: a file with no name linked to it; a
    // named temporary renamed without replacing (renameat2); where the filesystem lacks
    // that, a second link and the removal of the first; and where it has no hard links
    // either, the name claimed by an exclusive create and the temporary renamed over it.
    const Tool &expand = tools[1];
    struct {
        const char *name;
        std::vector<std::string> env;
    } put_ways[] = {{"linkat", {}},
                    {"renameat2", preload_env("no_tmpfile")},
                    {"link", preload_env("no_rename_noreplace")},
                    {"placeholder", preload_env("no_hard_links")}};
    // What appears under the name during the run: nothing, a file, or a dangling symbolic
    // link, which no way may follow.
    enum class Appears { nothing, file, dangling_link };
    for (auto &way : put_ways) {
        for (Appears appears : {Appears::nothing, Appears::file, Appears::dangling_link}) {
            std::string what = std::string(way.name) +
                               (appears == Appears::file            ? ", f made during the run"
                                : appears == Appears::dangling_link ? ", a dangling f made then"
                                                                    : "");
            std::string dir = make_temp_dir();
            MidRun m = start_on_fifo(expand, dir, reference_pack("abc"), 0, "", way.env);
            if (appears == Appears::file)
                write_file(dir + "/f", "theirs");
            if (appears == Appears::dangling_link) {
                EXPECT_EQ(symlink("elsewhere", (dir + "/f").c_str()), 0);
            }
            FileId theirs = id_of(dir + "/f");
            std::string rest = reference_pack("ddd");
            EXPECT_EQ(write(m.writer, rest.data(), rest.size()), (ssize_t)rest.size());
            close(m.writer);
            m.writer = -1;
            std::string err = read_for(m.child.err, -1);
            Result r = finish(m);
            r.err = err;
            if (appears != Appears::nothing) {
                expect_fatal(r, "open error", EEXIST, what);
                EXPECT_TRUE(id_of(dir + "/f") == theirs) << what;
                EXPECT_FALSE(exists(dir + "/elsewhere")) << what;
            } else {
                EXPECT_EQ(r.err, "") << what;
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(read_file(dir + "/f"), "abcddd") << what;
            }
            EXPECT_TRUE(temporaries(dir).empty()) << what;
        }
    }
}

TEST(NamedOutput, ASigkillBetweenTheClaimAndTheRenameLeavesTheWholeTemporaryBesideIt)
{
    // Where the name can only be claimed by an exclusive create, that claim comes last,
    // once the temporary is whole: a SIGKILL right after it (a seam raises one) leaves
    // the name empty and the temporary holding every byte of the output, nothing else.
    std::string dir = make_temp_dir();
    std::string plain = big_plain();
    write_file(dir + "/f.Z", reference_pack(plain));
    std::vector<std::string> env = preload_env("kill_at_claim");
    env[0] += std::string(":") + TOOLS_PRELOAD_DIR + "/libno_hard_links.so";
    Result r = run({.args = {"rlexpand", "f.Z"}, .cwd = dir, .extra_env = env});
    EXPECT_FALSE(r.exited) << "no claim was made, or the run went on after it: " << r.err;
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(read_file(dir + "/f"), "");
    std::vector<std::string> left = temporaries(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".f.rlexpand-")) << left[0];
    EXPECT_TRUE(read_file(dir + "/" + left[0]) == plain) << "the temporary is not the whole output";
    EXPECT_EQ(entries(dir), (std::vector<std::string>{left[0], "f", "f.Z"}));
}

}  // namespace
