// A signal sent to one thread of a byte tool (tgkill, with a thread id read from
// /proc/PID/task) acts as one sent to the process: a worker of the threaded kernels
// ("sifter", "packer", "unpacker"), or the writer thread of an output into a regular file
// ("writer"). On a named output the run ends by the signal with its temporary removed and
// the old output left; on standard output the signal acts by the disposition the tool
// inherited. A signal inherited as ignored, or blocked, changes nothing there either, and
// one sent to the process still ends it. Each write waits (a preloaded seam), so that the
// thread is still there when the signal comes, sent as soon as the thread is seen.
#include "byte_tools.h"
#include "bytes.h"
#include "rle/rle_reference.h"
#include "rle/rle_tool_test.h"
#include "run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using rle_test::entries;
using rle_test::exists;
using rle_test::temporaries;

constexpr size_t mib = size_t{1} << 20;

const ByteTool &tool_named(const std::string &name)
{
    for (const ByteTool &t : byte_tools)
        if (name == t.name)
            return t;
    ADD_FAILURE() << "no byte tool " << name;
    return byte_tools[0];
}

// Where the tool writes: its named output (F.Z from F, F from F.Z), or standard output
// into a regular file or into /dev/null.
enum class Out { named, file, null };

// A run kept in the middle while it has the thread `thread`: the tool, its output, and
// how many plain bytes its input is made of (random bytes, which pack to a little more
// than their size): from 16 MiB evensift and rlexpand work on threads, rlepack from
// 4 MiB; into a regular file a writer starts after the first MiB written on one thread.
struct Mode {
    const char *tool;
    Out out;
    const char *thread;
    size_t plain_size;
};

const Mode modes[] = {
    {"evensift", Out::null, "sifter", 18 * mib},
    {"evensift", Out::file, "sifter", 18 * mib},
    {"evensift", Out::file, "writer", 8 * mib},
    {"rlepack", Out::named, "packer", 8 * mib},
    {"rlepack", Out::named, "writer", 3 * mib + mib / 2},
    {"rlepack", Out::file, "packer", 8 * mib},
    {"rlepack", Out::null, "packer", 8 * mib},
    {"rlepack", Out::file, "writer", 3 * mib + mib / 2},
    {"rlexpand", Out::null, "unpacker", 18 * mib},
    {"rlexpand", Out::named, "writer", 10 * mib},
    {"rlexpand", Out::file, "writer", 10 * mib},
};

// How the tool inherits the signal sent.
enum class Inherited { default_action, ignored, blocked };

// Who is sent the signal: the mode's thread, or the process.
enum class Target { thread, process };

// Which outputs a signal is tried on: a real-time signal is never caught, so on a named
// output it would end the run with its temporary left; a fault sent to a tool on
// standard output would reach a sanitizer's own handler in a sanitized build.
enum class Where { any, named, standard_output };

struct SignalCase {
    const char *name;
    int sig;
    Inherited inherited;
    Target target;
    Where where;
};

std::vector<SignalCase> signal_cases()
{
    return {
        {"SIGTERM to the thread", SIGTERM, Inherited::default_action, Target::thread, Where::any},
        {"SIGXCPU to the thread", SIGXCPU, Inherited::default_action, Target::thread, Where::any},
        {"SIGQUIT to the thread", SIGQUIT, Inherited::default_action, Target::thread, Where::any},
        {"SIGBUS to the thread", SIGBUS, Inherited::default_action, Target::thread, Where::named},
        {"SIGRTMIN+2 to the thread", SIGRTMIN + 2, Inherited::default_action, Target::thread,
         Where::standard_output},
        {"SIGHUP, ignored, to the thread", SIGHUP, Inherited::ignored, Target::thread, Where::any},
        {"SIGUSR1, blocked, to the thread", SIGUSR1, Inherited::blocked, Target::thread,
         Where::any},
        {"SIGTERM to the process", SIGTERM, Inherited::default_action, Target::process, Where::any},
    };
}

bool applies(const SignalCase &k, const Mode &m)
{
    return k.where == Where::any || (k.where == Where::named) == (m.out == Out::named);
}

// The input and the whole output of a mode, made once for every case.
struct Bytes {
    std::string input_path;  // a file that holds the input, for the whole test
    std::string output;
};

const Bytes &bytes_of(const Mode &m)
{
    static std::map<std::pair<std::string, size_t>, Bytes> made;
    static const std::string dir = make_temp_dir();
    auto key = std::make_pair(std::string(m.tool), m.plain_size);
    auto found = made.find(key);
    if (found != made.end())
        return found->second;
    const ByteTool &t = tool_named(m.tool);
    std::string input = t.input(random_bytes(m.plain_size, (unsigned)m.plain_size));
    std::string path = dir + "/" + m.tool + "." + std::to_string(m.plain_size);
    write_file(path, input);
    return made[key] = Bytes{path, t.output(input)};
}

// LD_PRELOAD entries for several of the tests' libraries at once.
std::vector<std::string> preload_all(const std::vector<std::string> &names)
{
    std::vector<std::string> env = preload_env(names.at(0));
    for (size_t i = 1; i < names.size(); ++i) {
        std::string entry = preload_env(names[i])[0];
        env[0].push_back(' ');
        env[0].append(entry, entry.find('=') + 1);
    }
    return env;
}

// Each write on standard output or the named output waits this long: the threads live
// for several of them.
const std::string write_wait = "SLOW_WRITE_MS=15";

// One run of a mode: its directory and its child.
struct LiveRun {
    const Mode *mode;
    std::string dir;
    Child child;
    bool sent = false;
    size_t temporaries_when_sent = 0;
};

const char old_output[] = "old";

// Starts m as the case wants it inherited: the signal at its default action, ignored or
// blocked, whatever this test inherited itself.
LiveRun start(const Mode &m, const SignalCase &k)
{
    const ByteTool &t = tool_named(m.tool);
    const Bytes &b = bytes_of(m);
    LiveRun r{&m, make_temp_dir(), {}};
    Invocation how{.args = {m.tool}, .cwd = r.dir, .extra_env = preload_env("slow_write")};
    if (m.out == Out::named) {
        std::string in = r.dir + "/" + t.named_input;
        if (link(b.input_path.c_str(), in.c_str()) != 0)
            write_file(in, read_file(b.input_path));
        if (std::string(m.tool) == "rlepack")
            write_file(r.dir + "/" + t.named_output, old_output);
        how.args.push_back(t.named_input);
        // Into a hidden temporary, which an end that skipped the cleanup would leave.
        how.extra_env = preload_all({"slow_write", "no_tmpfile"});
    } else {
        how.stdin_path = b.input_path;
        how.stdout_path = m.out == Out::file ? r.dir + "/out" : "/dev/null";
    }
    how.extra_env.push_back(write_wait);

    struct sigaction act {
    }, old_act{};
    act.sa_handler = k.inherited == Inherited::ignored ? SIG_IGN : SIG_DFL;
    sigaction(k.sig, &act, &old_act);
    sigset_t one, old_mask;
    sigemptyset(&one);
    sigaddset(&one, k.sig);
    pthread_sigmask(k.inherited == Inherited::blocked ? SIG_BLOCK : SIG_UNBLOCK, &one, &old_mask);
    r.child = spawn(how);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(k.sig, &old_act, nullptr);
    close(r.child.in);
    r.child.in = -1;
    return r;
}

// The id of a thread of process pid named `name`, other than its main thread; 0 for none.
pid_t thread_named(pid_t pid, const std::string &name)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &tid : entries(tasks)) {
        std::string comm;
        std::getline(std::ifstream(tasks + "/" + tid + "/comm"), comm);
        if (comm == name && tid != std::to_string(pid))
            return (pid_t)std::stol(tid);
    }
    return 0;
}

// Whether pid has ended (a zombie) or is gone.
bool has_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    size_t paren = line.rfind(')');
    return paren == std::string::npos || line.compare(paren + 2, 1, "Z") == 0;
}

// Sends k's signal to run r once its thread is there: at once, so that the thread has
// no time to end first. False when the run ended before.
bool send_when_threaded(LiveRun &r, const SignalCase &k)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!has_ended(r.child.pid) && std::chrono::steady_clock::now() < until) {
        pid_t tid = thread_named(r.child.pid, r.mode->thread);
        if (tid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        r.temporaries_when_sent = temporaries(r.dir).size();
        int sent = k.target == Target::thread ? (int)syscall(SYS_tgkill, r.child.pid, tid, k.sig)
                                              : kill(r.child.pid, k.sig);
        EXPECT_EQ(sent, 0) << r.mode->tool << " " << r.mode->thread << ": " << strerror(errno);
        return true;
    }
    return false;
}

std::string describe(const Mode &m, const SignalCase &k)
{
    const char *out = m.out == Out::named  ? "named output"
                      : m.out == Out::file ? "standard output a file"
                                           : "standard output /dev/null";
    return std::string(m.tool) + ", " + out + ", thread " + m.thread + ", " + k.name;
}

// The whole output of a run that completed.
void expect_whole_output(const LiveRun &r, const std::string &what)
{
    const Mode &m = *r.mode;
    const ByteTool &t = tool_named(m.tool);
    if (m.out == Out::named) {
        EXPECT_TRUE(read_file(r.dir + "/" + t.named_output) == bytes_of(m).output) << what;
    } else if (m.out == Out::file) {
        EXPECT_TRUE(read_file(r.dir + "/out") == bytes_of(m).output) << what;
    }
}

// What an interrupted named run leaves: the old output as it was, no temporary.
void expect_old_output(const LiveRun &r, const std::string &what)
{
    const Mode &m = *r.mode;
    if (m.out != Out::named)
        return;
    const ByteTool &t = tool_named(m.tool);
    EXPECT_EQ(r.temporaries_when_sent, 1u) << what << ": no temporary to remove";
    EXPECT_TRUE(temporaries(r.dir).empty()) << what << ": the temporary is left";
    std::string out = r.dir + "/" + t.named_output;
    if (std::string(m.tool) == "rlepack") {
        EXPECT_TRUE(read_file(out) == old_output) << what << ": the old output changed";
    } else {
        EXPECT_FALSE(exists(out)) << what;
    }
}

TEST(SignalsToAnyThread, ActAsIfSentToTheProcess)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    if (CPU_COUNT(&set) < 2)
        GTEST_SKIP() << "one processor: the tools would start no thread";
    // SIGQUIT, SIGXCPU and SIGBUS dump core by default; a core file would land in the
    // run's directory.
    rlimit old_core{};
    getrlimit(RLIMIT_CORE, &old_core);
    rlimit no_core{0, old_core.rlim_max};
    setrlimit(RLIMIT_CORE, &no_core);

    for (const Mode &m : modes)
        bytes_of(m);  // made before any run starts
    for (const SignalCase &k : signal_cases()) {
        // One run after the other is started and sent the signal; those that go on
        // complete side by side.
        std::vector<LiveRun> runs;
        for (const Mode &m : modes) {
            if (!applies(k, m))
                continue;
            runs.push_back(start(m, k));
            runs.back().sent = send_when_threaded(runs.back(), k);
        }
        bool ends = k.inherited == Inherited::default_action;
        for (LiveRun &r : runs) {
            std::string what = describe(*r.mode, k);
            if (r.child.out >= 0)
                close(r.child.out);
            std::string err = read_for(r.child.err, -1);
            close(r.child.err);
            Result result = reap(r.child.pid);
            EXPECT_TRUE(r.sent) << what << ": no thread " << r.mode->thread << " seen";
            if (ends) {
                EXPECT_FALSE(result.exited) << what << ": status " << result.status << " " << err;
                EXPECT_EQ(result.signal, k.sig) << what;
                expect_old_output(r, what);
            } else {
                EXPECT_TRUE(result.exited) << what << ": by signal " << result.signal;
                EXPECT_EQ(result.status, 0) << what;
                EXPECT_EQ(err, "") << what;
                expect_whole_output(r, what);
                EXPECT_TRUE(temporaries(r.dir).empty()) << what;
            }
        }
    }
    setrlimit(RLIMIT_CORE, &old_core);
}

}  // namespace
