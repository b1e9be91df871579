// The byte tools' threads on a mapped input, seen from outside: rlexpand's move fd 0's
// offset as read() would, as their output is written, and leave it at the end; evensift's,
// handed fd 0 at an odd offset, sift on at the right parity the bytes added meanwhile;
// rlexpand's, on a file cut short while they read it, end with the read error line and
// put out only bytes the file still holds. rlexpand takes threads only into a sink such
// as /dev/null, so it writes here into a pseudo-terminal: a character device too, whose
// bytes the test reads, and which holds the writer blocked while the test reads nothing.
#include "bytes.h"
#include "rle/rle_reference.h"
#include "run.h"
#include "stderr_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr size_t mib = size_t{1} << 20;
// The least mapped input that the tools unpack or sift on threads.
constexpr size_t threaded_minimum = 16 * mib;

int processors()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// A packed stream of about `size` bytes: literals (1 to 255), one item in 64 a short run
// of 3 to 40, one in 4096 a long run of 256 to 1000. It unpacks to some 1.4 times its
// size, with an item boundary every few bytes.
void append_packed(std::string &s, size_t size, std::mt19937 &gen)
{
    while (s.size() < size) {
        unsigned r = gen();
        char c = (char)(1 + (r >> 8) % 255);
        if (r % 4096 == 0)
            rle_test::put_run(s, c, 256 + (r >> 16) % 745);
        else if (r % 64 == 0)
            rle_test::put_run(s, c, 3 + (r >> 16) % 38);
        else
            s += c;
    }
}

// Such a stream of `size` bytes or a few more, with a long run of 300 bytes 'c' whose
// item starts at `run_at`: 00 63 00 2C 01 00 00. Cut 4 bytes into it, the count reads
// 0x2C from the bytes still there and zeros past the new end, which would make 44 bytes
// that neither the whole stream nor what is left of it stands for.
std::string packed_with_run_at(size_t run_at, size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(size + 16);
    append_packed(s, run_at - long_item_size, gen);
    while (s.size() < run_at)
        s += 'l';
    rle_test::put_run(s, 'c', 300);
    append_packed(s, size, gen);
    return s;
}

// The bytes of `packed` whose items' output lies wholly within its first n bytes of output.
size_t input_behind(const std::string &packed, size_t n)
{
    size_t in = 0, out = 0;
    while (in < packed.size()) {
        size_t item = 1, made = 1;
        if ((unsigned char)packed[in] == escape_byte) {
            unsigned char k = (unsigned char)packed[in + 2];
            item = k != 0 ? short_item_size : long_item_size;
            uint32_t count = k;
            if (k == 0)
                for (int b = 0; b < 4; ++b)
                    count |= (uint32_t)(unsigned char)packed[in + 3 + b] << (8 * b);
            made = (int32_t)count > 0 ? count : 0;
        }
        if (out + made > n)
            break;
        in += item;
        out += made;
    }
    return in;
}

// A pseudo-terminal in raw mode, bytes passed unchanged: the master end for the test, the
// other for the tool's standard output.
struct Terminal {
    int master = -1, slave = -1;
};

Terminal open_terminal()
{
    Terminal t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0)
        return t;
    t.slave = open(ptsname(t.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw;
    if (t.slave >= 0 && tcgetattr(t.slave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(t.slave, TCSANOW, &raw);
    }
    return t;
}

// The words of TOOLS_TEST_EMULATOR (a qemu-user command), split at spaces.
std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    std::string w;
    const char *e = getenv("TOOLS_TEST_EMULATOR");
    for (const char *c = e ? e : "";; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
            if (*c == '\0')
                return words;
        } else {
            w += *c;
        }
    }
}

struct Started {
    pid_t pid = -1;
    int err = -1;  // the reading end of its standard error
};

// Starts the built program `name` with the test's own open files `in` and `out` as its
// descriptors 0 and 1, so that the test shares fd 0's offset with it: sets it before the
// start, sees it move and finds it after the end. The environment gets `extra_env` too;
// under TOOLS_TEST_EMULATOR the program runs in the emulator, as run.h does it.
Started start_tool(const std::string &name, int in, int out,
                   const std::vector<std::string> &extra_env)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.push_back(*e);
    std::vector<std::string> args = emulator_words();
    std::string path = args.empty() ? tool(name) : args[0];
    for (const std::string &e : extra_env) {
        if (!args.empty() && e.starts_with("LD_PRELOAD=")) {
            args.insert(args.end(), {"-E", e});  // for the program, not for qemu
            continue;
        }
        std::string key = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string &old) { return old.starts_with(key); });
        env.push_back(e);
    }
    if (args.empty())
        args = {name};
    else
        args.insert(args.end(), {"-0", name, tool(name)});
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err[1], 2) < 0)
            _exit(250);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(250);
    }
    close(err[1]);
    return {pid, err[0]};
}

// Its end, with all it wrote on standard error.
Result finish(const Started &s)
{
    std::string err = read_for(s.err, -1);
    close(s.err);
    Result r = reap(s.pid);
    r.err = err;
    return r;
}

// pid's descriptor fd's offset, from /proc/pid/fdinfo; -1 when it cannot be read.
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

// The threads pid runs now, from /proc/pid/status; 0 when it has ended.
int threads_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;)
        if (key == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
    return 0;
}

// The most threads seen in pid within `ms` milliseconds, looking until it has `enough`:
// its threads start one after another.
int threads_seen(pid_t pid, int enough, int ms)
{
    int most = 0;
    for (int waited = 0; most < enough && waited < ms; waited += 5) {
        most = std::max(most, threads_of(pid));
        usleep(5000);
    }
    return most;
}

// The entries that preload the seams `names`, in that order: a seam that calls the next
// definition of a function reaches the seams after it.
std::vector<std::string> preload_all(std::initializer_list<const char *> names)
{
    std::vector<std::string> env;
    for (const char *name : names) {
        std::vector<std::string> one = preload_env(name);
        if (env.empty())
            env = one;
        else
            env[0].append(" ").append(one[0], one[0].find('=') + 1);
    }
    return env;
}

int open_read(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    return fd;
}

}  // namespace

TEST(ThreadedUnpackInput, TheOffsetFollowsTheOutputWrittenAndEndsAtTheEnd)
{
    // Another process that shares the open file sees the offset where read() would have
    // left it: past the input whose output is written, by at most the piece whose output
    // is being written and what the terminal holds unread, and at the end once done.
    if (processors() < 2)
        GTEST_SKIP() << "one processor: rlexpand would not start threads";
    Terminal term = open_terminal();
    if (term.slave < 0) {
        GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
    }
    const size_t slack = 2 * mib + mib / 8;
    std::string dir = make_temp_dir();
    const std::string packed = packed_with_run_at(mib, threaded_minimum + 4321, 1);
    const std::string plain = rle_test::reference_unpack(packed).plain;
    write_file(dir + "/in.Z", packed);
    int in = open_read(dir + "/in.Z");
    Started s = start_tool("rlexpand", in, term.slave, {});
    close(term.slave);

    std::string out;
    long long before = 0;
    for (size_t eighths : {1, 3, 5}) {
        std::string what = std::to_string(eighths) + "/8 of the output read";
        out += read_some(term.master, plain.size() * eighths / 8 - out.size());
        // Blocked: neither the offset nor the bytes waiting move for 300 ms.
        long long pos = -1;
        int waiting = -1;
        for (int steady = 0; steady < 6;) {
            usleep(50000);
            long long p = fd_offset(s.pid, 0);
            int w = -1;
            ioctl(term.master, FIONREAD, &w);
            steady = p == pos && w == waiting ? steady + 1 : 0;
            pos = p, waiting = w;
        }
        if (eighths == 1) {
            EXPECT_GE(threads_seen(s.pid, 3, 2000), 3) << "rlexpand did not unpack on threads";
        }
        out += read_some(term.master, (size_t)waiting);
        long long written = (long long)input_behind(packed, out.size());
        EXPECT_GE(pos, written) << what << ": the offset is behind the output written";
        EXPECT_LE(pos, written + (long long)slack) << what << ": ahead of the output written";
        EXPECT_GT(pos, before) << what << ": the offset did not move on";
        EXPECT_LT(pos, (long long)packed.size()) << what << ": not blocked mid-run";
        before = pos;
    }
    out += read_for(term.master, -1);  // to the end, when the terminal reads EIO
    close(term.master);
    Result r = finish(s);
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(out == plain) << out.size() << " bytes out, not " << plain.size();
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), (off_t)packed.size()) << "fd 0 not left at the end";
    close(in);
}

TEST(ThreadedUnpackInput, AFileCutShortGivesOnlyBytesItStillHoldsThenTheReadErrorLine)
{
    // The file is cut at the first write, 4 bytes into a long run's item: within the last
    // page, where the bytes past the new end read as zeros, and inside an earlier window,
    // past whose new end reading faults. Either way the run ends with the read error line,
    // and its output is a prefix of what the bytes still in the file stand for.
    if (processors() < 2)
        GTEST_SKIP() << "one processor: rlexpand would not start threads";
    const size_t size = threaded_minimum + 1000;
    struct Row {
        const char *name;
        size_t run_at;
    } rows[] = {
        {"within the last page", size - long_item_size},
        {"inside an earlier window", 6 * mib - 14},
    };
    for (const Row &row : rows) {
        Terminal term = open_terminal();
        if (term.slave < 0) {
            GTEST_SKIP() << "no pseudo-terminal here: " << strerror(errno);
        }
        std::string dir = make_temp_dir();
        const std::string packed = packed_with_run_at(row.run_at, size, 2);
        const size_t cut = row.run_at + 4;
        const std::string held = rle_test::reference_unpack(packed.substr(0, cut)).plain;
        write_file(dir + "/in.Z", packed);
        int in = open_read(dir + "/in.Z");
        std::vector<std::string> env = preload_env("truncate_input");
        env.push_back("TRUNCATE_PATH=" + dir + "/in.Z");
        env.push_back("TRUNCATE_TO=" + std::to_string(cut));
        Started s = start_tool("rlexpand", in, term.slave, env);
        close(term.slave);
        close(in);
        std::string out = read_some(term.master, 1);
        EXPECT_GE(threads_seen(s.pid, 3, 2000), 3)
            << row.name << ": rlexpand did not unpack on threads";
        out += read_for(term.master, -1);
        close(term.master);
        Result r = finish(s);
        expect_fatal(r, "read error", EIO, row.name);
        EXPECT_TRUE(held.starts_with(out))
            << row.name << ": " << out.size() << " bytes out, " << held.size() << " held";
    }
}

TEST(SiftThreadsInput, FromAnOddOffsetSiftsOnAtTheRightParityWhatIsAddedMeanwhile)
{
    // The test opens the file and sets its offset; at the tool's first write the file
    // grows by an odd number of zero bytes, which it reads with read() after the threads,
    // on from the parity of the bytes the threads sifted counted from that offset.
    if (processors() < 2)
        GTEST_SKIP() << "one processor: evensift would not start threads";
    const size_t added = 4097;
    struct Row {
        size_t skip, left;  // the offset handed, the bytes after it
    } rows[] = {{12345, threaded_minimum + 2}, {1, threaded_minimum + 2 * mib + 1}};
    for (const Row &row : rows) {
        std::string what = std::to_string(row.left) + " bytes from " + std::to_string(row.skip);
        std::string dir = make_temp_dir();
        const std::string bytes = random_bytes(row.skip + row.left, 3);
        write_file(dir + "/in", bytes);
        int in = open_read(dir + "/in");
        ASSERT_EQ(lseek(in, (off_t)row.skip, SEEK_SET), (off_t)row.skip);
        int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        // Each write waits, so that the threads are seen while they run.
        std::vector<std::string> env = preload_all({"truncate_input", "slow_write"});
        env.push_back("TRUNCATE_PATH=" + dir + "/in");
        env.push_back("TRUNCATE_TO=" + std::to_string(bytes.size() + added));
        env.push_back("SLOW_WRITE_MS=20");
        Started s = start_tool("evensift", in, out, env);
        close(out);
        int most = 0;
        for (siginfo_t ended{};
             waitid(P_PID, s.pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
             usleep(5000))
            most = std::max(most, threads_of(s.pid));
        Result r = finish(s);
        EXPECT_TRUE(r.exited && r.status == 0) << what << ": " << r.err;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_GE(most, 3) << what << ": evensift did not sift on threads";
        std::string want = even_bytes(bytes.substr(row.skip) + std::string(added, '\0'));
        std::string got = read_file(dir + "/out");
        EXPECT_TRUE(got == want) << what << ": " << got.size() << " bytes, not " << want.size();
        EXPECT_EQ(lseek(in, 0, SEEK_CUR), (off_t)(bytes.size() + added))
            << what << ": fd 0 not left at the end";
        close(in);
    }
}
