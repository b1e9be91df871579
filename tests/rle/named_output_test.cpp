// The named outputs of rlepack F and rlexpand F.Z: complete or absent, never the input.
// A failed or interrupted run removes the file it opened; standard output keeps what was
// written; a file the program was refused is left as it was.
#include "rle_reference.h"
#include "rle_tool_test.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <thread>

using namespace rle_test;

namespace {

// One tool's named run: `in` is the argument, made from `contents`; `out` its output.
struct Tool {
    const char *program;
    const char *in, *out;
    std::string (*contents)(const std::string &plain);
};

std::string as_is(const std::string &plain)
{
    return plain;
}

const Tool tools[] = {
    {"rlepack", "f", "f.Z", as_is},
    {"rlexpand", "f.Z", "f", reference_pack},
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

struct FileId {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    bool operator==(const FileId &) const = default;
};

FileId id_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino, st.st_mode};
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

const int removal_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Starts a program with the default action for the three signals, whatever this test
// inherited (a background job ignores SIGINT), except `ignored` (0: none), set to ignore.
Child spawn_with_signals(const Invocation &how, int ignored)
{
    struct sigaction act {
    }, old[3];
    for (int i = 0; i < 3; ++i) {
        act.sa_handler = removal_signals[i] == ignored ? SIG_IGN : SIG_DFL;
        sigaction(removal_signals[i], &act, &old[i]);
    }
    Child c = spawn(how);
    for (int i = 0; i < 3; ++i)
        sigaction(removal_signals[i], &old[i], nullptr);
    return c;
}

// A named run whose input is a FIFO, so that it stays in the middle of its run for as
// long as the test keeps the writing end open. The test feeds it with `writer`.
struct MidRun {
    Child child;
    int writer = -1;
};

MidRun start_on_fifo(const Tool &t, const std::string &dir, const std::string &first_bytes,
                     int ignored = 0)
{
    std::string fifo = dir + "/" + t.in;
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    MidRun m{spawn_with_signals({.args = {t.program, t.in}, .cwd = dir}, ignored), -1};
    // Refused (ENXIO) until the program has opened its end for reading.
    EXPECT_TRUE(eventually([&] {
        m.writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return m.writer >= 0;
    })) << t.program;
    EXPECT_EQ(write(m.writer, first_bytes.data(), first_bytes.size()), (ssize_t)first_bytes.size());
    EXPECT_TRUE(eventually([&] { return size_of(dir + "/" + t.out) > 0; }))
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

TEST(NamedOutput, ADirectoryAsInputLeavesNothing)
{
    for (const Tool &t : tools) {
        std::string dir = make_temp_dir();
        ASSERT_EQ(mkdir((dir + "/" + t.in).c_str(), 0700), 0);
        Result r = run({.args = {t.program, t.in}, .cwd = dir});
        expect_fatal(r, "read error", EISDIR, t.program);
        EXPECT_FALSE(exists(dir + "/" + t.out)) << t.program;
        // Nothing stands in the way of the next try either.
        ASSERT_EQ(rmdir((dir + "/" + t.in).c_str()), 0);
        write_file(dir + "/" + t.in, t.contents("abc"));
        EXPECT_EQ(run({.args = {t.program, t.in}, .cwd = dir}).status, 0) << t.program;
    }
}

TEST(NamedOutput, AFailureAfterOutputWasWrittenRemovesIt)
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
                k.how.cwd = dir;
                Result r = run(k.how);
                if (existed && std::string(t.program) == "rlexpand") {
                    // Refused at the open, and left as it was.
                    expect_fatal(r, "open error", EEXIST, what);
                    EXPECT_EQ(read_file(dir + "/" + t.out), "old") << what;
                } else {
                    expect_fatal(r, k.message, k.err, what);
                    EXPECT_FALSE(exists(dir + "/" + t.out)) << what;
                }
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
        std::string whole = std::string(t.program) == "rlepack" ? reference_pack(plain) : plain;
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
    EXPECT_FALSE(exists(dir + "/f"));
}

TEST(NamedOutput, EachSignalRemovesTheOutputAndEndsTheProcessByIt)
{
    for (const Tool &t : tools) {
        for (int sig : removal_signals) {
            std::string what = std::string(t.program) + ", " + strsignal(sig);
            std::string dir = make_temp_dir();
            MidRun m = start_on_fifo(t, dir, t.contents("abc"));
            uint64_t caught = signal_mask(m.child.pid, "SigCgt");
            for (int s : removal_signals)
                EXPECT_TRUE(has(caught, s)) << what << ": signal " << s << " not caught";
            ASSERT_EQ(kill(m.child.pid, sig), 0);
            Result r = finish(m);
            EXPECT_FALSE(r.exited) << what;
            EXPECT_EQ(r.signal, sig) << what;
            EXPECT_FALSE(exists(dir + "/" + t.out)) << what;
            EXPECT_TRUE(exists(dir + "/" + t.in)) << what;
        }
    }
}

TEST(NamedOutput, ASignalInheritedAsIgnoredStaysIgnored)
{
    // As under nohup: the hangup changes nothing, and the run completes.
    for (const Tool &t : tools) {
        std::string dir = make_temp_dir();
        MidRun m = start_on_fifo(t, dir, t.contents("abcdd"), SIGHUP);
        EXPECT_TRUE(has(signal_mask(m.child.pid, "SigIgn"), SIGHUP)) << t.program;
        EXPECT_FALSE(has(signal_mask(m.child.pid, "SigCgt"), SIGHUP)) << t.program;
        ASSERT_EQ(kill(m.child.pid, SIGHUP), 0);
        std::string rest = t.contents("eee");
        EXPECT_EQ(write(m.writer, rest.data(), rest.size()), (ssize_t)rest.size());
        Result r = finish(m);
        EXPECT_TRUE(r.exited) << t.program;
        EXPECT_EQ(r.status, 0) << t.program;
        std::string whole = t.contents("abcdd") + rest;
        EXPECT_EQ(read_file(dir + "/" + t.out),
                  std::string(t.program) == "rlepack" ? reference_pack(whole) : "abcddeee")
            << t.program;
    }
}

TEST(NamedOutput, FiltersKeepEveryInheritedDisposition)
{
    for (const char *program : {"rlepack", "rlexpand"}) {
        Child c = spawn_with_signals({.args = {program}}, SIGINT);
        // Once a first piece is through, it is blocked reading the pipe.
        ASSERT_EQ(write(c.in, "ab", 2), 2);
        EXPECT_EQ(read_some(c.out, 1), "a") << program;
        uint64_t caught = signal_mask(c.pid, "SigCgt");
        for (int s : removal_signals)
            EXPECT_FALSE(has(caught, s)) << program << ": signal " << s << " caught";
        EXPECT_TRUE(has(signal_mask(c.pid, "SigIgn"), SIGINT)) << program;
        ASSERT_EQ(kill(c.pid, SIGTERM), 0);
        for (int fd : {c.in, c.out, c.err})
            close(fd);
        Result r = reap(c.pid);
        EXPECT_EQ(r.signal, SIGTERM) << program;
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
    EXPECT_EQ(read_file(dir + "/f"), "old contents");
    EXPECT_TRUE(id_of(dir + "/g") == g);
    EXPECT_FALSE(exists(dir + "/elsewhere"));
}

TEST(NamedOutput, AnOutputThatIsNoRegularFileIsNeitherTruncatedNorRemoved)
{
    // F.Z leading to /dev/null: packing into it succeeds, and a failure keeps the link.
    std::string dir = make_temp_dir();
    write_file(dir + "/f", big_plain());
    ASSERT_EQ(symlink("/dev/null", (dir + "/f.Z").c_str()), 0);
    Result r = run({.args = {"rlepack", "f"}, .cwd = dir});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = run({.args = {"rlepack", "f"}, .cwd = dir, .extra_env = preload_env("fail_read")});
    expect_fatal(r, "read error", EIO, "rlepack into /dev/null");
    EXPECT_TRUE(exists(dir + "/f.Z"));
}

}  // namespace
