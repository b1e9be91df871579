// What an abrupt end leaves of the named outputs of rlepack F and rlexpand F.Z: a crash
// of the machine right after the tool exits (ext4 on a loop device, its backing image
// copied at once, as a power loss would leave it), SIGKILLs at random points, a fatal
// line that itself raises SIGPIPE on a full disk, and signals while rlepack packs on
// threads. The filesystems are mounted by the tests, which needs root (as in CI);
// elsewhere those tests are skipped, with the reason.
#include "bytes.h"
#include "rle_reference.h"
#include "rle_tool_test.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <random>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <thread>

using namespace rle_test;

namespace {

constexpr long ext4_magic = 0xEF53;
constexpr long tmpfs_magic = 0x01021994;

// Bytes that pack to about two thirds of their size: random stretches and runs.
std::string mixed_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n)
        s += gen() % 3 ? std::string(1, (char)gen()) : std::string(3 + gen() % 40, (char)gen());
    s.resize(n);
    return s;
}

// A system command (mount, mkfs.ext4, e2fsck, cp) found on the usual paths.
Result command(const std::vector<std::string> &words)
{
    std::vector<std::string> args = {"sh", "-c", "exec \"$@\"", "sh"};
    args.insert(args.end(), words.begin(), words.end());
    return run({.args = args,
                .program = "/bin/sh",
                .extra_env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                .timeout_seconds = 60});
}

long filesystem_type(const std::string &dir)
{
    struct statfs st {};
    return statfs(dir.c_str(), &st) == 0 ? (long)st.f_type : 0;
}

// A filesystem mounted for a test, unmounted when it goes. `dir` is where it is
// mounted, `image` the backing file of a loop-mounted ext4 image ("" for none), and
// `failure` why none could be had.
struct Scratch {
    std::string base, dir, image, failure;
    bool mounted = false;
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        if (mounted && umount2(dir.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "umount " << dir << ": " << strerror(errno);
    }
};

void make_mount_point(Scratch &fs)
{
    fs.base = make_temp_dir();
    fs.dir = fs.base + "/mnt";
    ASSERT_EQ(mkdir(fs.dir.c_str(), 0755), 0) << strerror(errno);
}

// An ext4 image of 64 MiB made and mounted through a loop device, with mount options.
bool mount_ext4_image(Scratch &fs, const std::string &options)
{
    make_mount_point(fs);
    fs.image = fs.base + "/ext4.img";
    int image = open(fs.image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    bool made = image >= 0 && ftruncate(image, 64 << 20) == 0;
    if (image >= 0)
        close(image);
    if (!made) {
        fs.failure = std::string("cannot make an image file: ") + strerror(errno);
        return false;
    }
    Result r = command({"mkfs.ext4", "-q", "-F", "-b", "4096", fs.image});
    if (r.status != 0) {
        fs.failure = "mkfs.ext4 failed or is missing: " + r.err;
        return false;
    }
    std::string opts = "loop";
    if (!options.empty())
        opts.append(",").append(options);
    r = command({"mount", "-t", "ext4", "-o", opts, fs.image, fs.dir});
    if (r.status != 0) {
        fs.failure = "cannot mount an ext4 image on a loop device here: " + r.err;
        return false;
    }
    fs.mounted = true;
    return true;
}

bool mount_tmpfs(Scratch &fs, const std::string &size)
{
    make_mount_point(fs);
    if (mount("tmpfs", fs.dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0) {
        fs.failure = std::string("cannot mount a tmpfs here: ") + strerror(errno);
        return false;
    }
    fs.mounted = true;
    return true;
}

// A directory on ext4: the test's own if it is there, else on an image mounted for it.
bool ext4_directory(Scratch &fs)
{
    std::string own = make_temp_dir();
    if (filesystem_type(own) == ext4_magic) {
        fs.dir = own;
        return true;
    }
    return mount_ext4_image(fs, "");
}

// A directory on tmpfs: one mounted for the test, else one in /dev/shm.
bool tmpfs_directory(Scratch &fs)
{
    if (mount_tmpfs(fs, "256m"))
        return true;
    std::string shm = "/dev/shm/tools-test-XXXXXX";
    if (filesystem_type("/dev/shm") != tmpfs_magic || !mkdtemp(shm.data())) {
        fs.failure += "; no tmpfs at /dev/shm either";
        return false;
    }
    // Under /dev/shm the test removes what it made itself.
    fs.dir = shm;
    fs.failure.clear();
    return true;
}

void remove_tree_of_shm(const Scratch &fs)
{
    if (!fs.mounted && fs.dir.starts_with("/dev/shm/")) {
        for (const std::string &name : entries(fs.dir))
            unlink((fs.dir + "/" + name).c_str());
        rmdir(fs.dir.c_str());
    }
}

// What a crash of the machine now would leave under `name`: the backing image as the
// loop device has written it, copied at once (no sync, no umount), repaired by e2fsck
// as a boot would, and mounted read-only. No value when there is no file of that name.
std::optional<std::string> after_crash(const Scratch &fs, const std::string &name)
{
    std::string copy = fs.base + "/crash.img", mnt = fs.base + "/crash";
    EXPECT_EQ(command({"cp", "--sparse=always", fs.image, copy}).status, 0);
    Result fsck = command({"e2fsck", "-f", "-y", copy});
    EXPECT_TRUE(fsck.exited && fsck.status < 4)
        << "e2fsck: " << fsck.status << fsck.out << fsck.err;
    mkdir(mnt.c_str(), 0755);
    Result r = command({"mount", "-t", "ext4", "-o", "ro,loop", copy, mnt});
    EXPECT_EQ(r.status, 0) << r.err;
    std::optional<std::string> found;
    if (exists(mnt + "/" + name))
        found = read_file(mnt + "/" + name);
    EXPECT_EQ(command({"umount", mnt}).status, 0);
    unlink(copy.c_str());
    return found;
}

// Commits ext4's journal, as it does by itself within seconds, without writing any other
// file's data: an unrelated small file is synced.
void commit_journal(const Scratch &fs)
{
    std::string path = fs.dir + "/unrelated";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(fsync(fd), 0) << strerror(errno);
    close(fd);
}

void sync_filesystem(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(syncfs(fd), 0) << strerror(errno);
    close(fd);
}

TEST(CrashOfTheMachine, AnOutputIsOnTheDiskWholeOnceTheToolHasExited)
{
    // Mounted without the flush ext4 does by itself when a file replaces another by
    // rename, so that only the tools' own syncs count.
    Scratch fs;
    if (!mount_ext4_image(fs, "noauto_da_alloc"))
        GTEST_SKIP() << fs.failure;
    std::string a = mixed_bytes(3 << 20, 1), b = mixed_bytes(3 << 20, 2),
                c = mixed_bytes(3 << 20, 3);
    struct {
        const char *what, *program, *in, *out;
        std::string in_bytes, out_bytes, old;  // old: a synced older output, "" for none
    } cases[] = {
        {"rlepack a", "rlepack", "a", "a.Z", a, reference_pack(a), ""},
        {"rlexpand b.Z", "rlexpand", "b.Z", "b", reference_pack(b), b, ""},
        {"rlepack c over a synced c.Z", "rlepack", "c", "c.Z", c, reference_pack(c),
         reference_pack(a)},
    };
    for (auto &k : cases) {
        write_file(fs.dir + "/" + k.in, k.in_bytes);
        if (!k.old.empty())
            write_file(fs.dir + "/" + k.out, k.old);
        sync_filesystem(fs.dir);
        Result r = run({.args = {k.program, k.in}, .cwd = fs.dir});
        ASSERT_EQ(r.status, 0) << k.what << ": " << r.err;
        // The tool has exited with 0: a crash from now on, at once or after the journal's
        // next commit, leaves the whole output under its name, so `rlepack F && rm F`
        // loses nothing; never an empty or partial file, nor the old one.
        for (bool committed : {false, true}) {
            std::string when =
                std::string(k.what) + (committed ? ", journal committed" : ", at once");
            if (committed)
                commit_journal(fs);
            std::optional<std::string> left = after_crash(fs, k.out);
            if (!left) {
                ADD_FAILURE() << when << ": no file " << k.out;
                continue;
            }
            EXPECT_FALSE(*left == k.old && !k.old.empty()) << when << ": the old output";
            EXPECT_EQ(left->size(), k.out_bytes.size()) << when << ": an empty or partial output";
            EXPECT_TRUE(*left == k.out_bytes) << when << ": not the output's bytes";
        }
    }
}

// One tool's named run, as the SIGKILL test repeats it.
struct KilledRun {
    const char *program, *in, *out;
    std::string in_bytes, out_bytes, old;  // old: the output there before, "" for none
};

// Kills `k` with SIGKILL at 50 random points of its run in dir; each time the directory
// holds the input and either the old output (or none) or the whole new one, nothing else.
// A hidden temporary holding the whole output can only be left in the microseconds
// between rlepack's naming of the finished file and its rename over F.Z; it is counted,
// and removed.
void kill_at_random_points(const std::string &dir, const KilledRun &k, const std::string &where)
{
    std::string what = std::string(k.program) + " on " + where;
    auto reset = [&] {
        write_file(dir + "/" + k.in, k.in_bytes);
        if (k.old.empty())
            unlink((dir + "/" + k.out).c_str());
        else
            write_file(dir + "/" + k.out, k.old);
    };
    reset();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run({.args = {k.program, k.in}, .cwd = dir}).status, 0) << what;
    auto whole_run = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(read_file(dir + "/" + k.out) == k.out_bytes) << what;
    reset();

    std::mt19937 gen(7);
    std::uniform_int_distribution<long> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count());
    int killed = 0, named_whole = 0;
    for (int i = 0; i < 50; ++i) {
        Child c = spawn({.args = {k.program, k.in}, .cwd = dir});
        std::this_thread::sleep_for(std::chrono::microseconds(delay(gen)));
        kill(c.pid, SIGKILL);
        for (int fd : {c.in, c.out, c.err})
            close(fd);
        Result r = reap(c.pid);
        killed += !r.exited && r.signal == SIGKILL;
        for (const std::string &name : entries(dir)) {
            std::string bytes = read_file(dir + "/" + name);
            if (name == k.in) {
                EXPECT_TRUE(bytes == k.in_bytes) << what << ": the input changed";
            } else if (name == k.out) {
                EXPECT_TRUE(bytes == k.old || bytes == k.out_bytes)
                    << what << ", kill " << i << ": " << name << " holds " << bytes.size()
                    << " bytes";
            } else if (std::string(k.program) == "rlepack" && bytes == k.out_bytes) {
                ++named_whole;
                unlink((dir + "/" + name).c_str());
            } else {
                ADD_FAILURE() << what << ", kill " << i << ": left " << name << ", " << bytes.size()
                              << " bytes";
                unlink((dir + "/" + name).c_str());
            }
        }
        reset();
    }
    std::cout << what << ": " << killed << " of 50 runs killed, " << named_whole
              << " whole temporaries left between naming and rename\n";
    EXPECT_GE(killed, 10) << what << ": too few kills landed within the run";
}

void kill_both_tools(const std::string &dir, const std::string &where)
{
    // Of 4 MiB, so that rlepack packs on threads where there are processors for them.
    std::string plain = mixed_bytes(4 << 20, 4);
    KilledRun runs[] = {
        {"rlepack", "f", "f.Z", plain, reference_pack(plain), "an older archive"},
        {"rlexpand", "f.Z", "f", reference_pack(plain), plain, ""},
    };
    for (const KilledRun &k : runs) {
        kill_at_random_points(dir, k, where);
        for (const std::string &name : entries(dir))
            unlink((dir + "/" + name).c_str());
    }
}

TEST(Sigkill, AtRandomPointsLeavesNothingButTheOutputOnTmpfs)
{
    Scratch fs;
    if (!tmpfs_directory(fs))
        GTEST_SKIP() << fs.failure;
    kill_both_tools(fs.dir, "tmpfs");
    remove_tree_of_shm(fs);
}

TEST(Sigkill, AtRandomPointsLeavesNothingButTheOutputOnExt4)
{
    Scratch fs;
    if (!ext4_directory(fs))
        GTEST_SKIP() << fs.failure;
    kill_both_tools(fs.dir, "ext4");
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

unsigned long long free_bytes(const std::string &dir)
{
    struct statvfs st {};
    EXPECT_EQ(statvfs(dir.c_str(), &st), 0);
    return (unsigned long long)st.f_bavail * st.f_frsize;
}

TEST(FullDisk, AFatalLineIntoABrokenPipeStillLeavesNoTemporary)
{
    // A 3 MiB tmpfs fills up; the "write error" line then goes to a standard error whose
    // reader has gone, so writing it raises SIGPIPE, which ends the tool. The unfinished
    // output goes all the same, whichever way it was written.
    std::string plain = random_bytes(2 << 20, 5);
    std::string runny(4 << 20, 'r');
    struct {
        const char *program, *in;
        std::string in_bytes;
    } tools[] = {{"rlepack", "f", plain}, {"rlexpand", "f.Z", reference_pack(runny)}};
    struct {
        const char *name;
        std::vector<std::string> env;
    } ways[] = {{"unnamed file", {}}, {"named temporary", preload_env("no_tmpfile")}};
    for (auto &way : ways) {
        for (auto &t : tools) {
            std::string what = std::string(t.program) + ", " + way.name;
            Scratch fs;
            if (!mount_tmpfs(fs, "3m"))
                GTEST_SKIP() << fs.failure;
            write_file(fs.dir + "/" + t.in, t.in_bytes);
            unsigned long long free_before = free_bytes(fs.dir);
            Child c = spawn({.args = {t.program, t.in}, .cwd = fs.dir, .extra_env = way.env});
            for (int fd : {c.in, c.out, c.err})
                close(fd);
            Result r = reap(c.pid);
            EXPECT_FALSE(r.exited) << what << ": status " << r.status;
            EXPECT_EQ(r.signal, SIGPIPE) << what;
            EXPECT_EQ(entries(fs.dir), std::vector<std::string>{t.in}) << what;
            EXPECT_EQ(free_bytes(fs.dir), free_before) << what << ": space still taken";
        }
    }
}

int thread_count(pid_t pid)
{
    return (int)entries("/proc/" + std::to_string(pid) + "/task").size();
}

TEST(Signals, ASignalWhileRlepackPacksOnThreadsRemovesTheTemporary)
{
    // Whichever thread takes a signal sent to the process, the temporary goes and the
    // process ends by it.
    // A bus error sent from outside to a mapped input's reader is not the file shrinking,
    // and ends the process the same way. Each write waits, so the run is still going.
    struct rlimit no_core {
        0, 0
    }, old_core{};
    getrlimit(RLIMIT_CORE, &old_core);
    no_core.rlim_max = old_core.rlim_max;
    setrlimit(RLIMIT_CORE, &no_core);
    std::string plain = mixed_bytes(16 << 20, 6);
    std::string dir = make_temp_dir();
    write_file(dir + "/f", plain);
    for (int sig : {SIGTERM, SIGUSR1, SIGPIPE, SIGSEGV, SIGBUS}) {
        std::string what = strsignal(sig);
        write_file(dir + "/f.Z", "old");
        Child c = spawn({.args = {"rlepack", "f"},
                         .cwd = dir,
                         .extra_env = preload_all({"slow_write", "no_tmpfile"})});
        bool written = false;
        for (int i = 0; i < 10000 && !written; ++i) {
            written = written_in(c.pid, dir) > 0;
            if (!written)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(written) << what;
        EXPECT_EQ(temporaries(dir).size(), 1u) << what;
        std::cout << what << ": sent to a run of " << thread_count(c.pid) << " threads\n";
        ASSERT_EQ(kill(c.pid, sig), 0);
        for (int fd : {c.in, c.out, c.err})
            close(fd);
        Result r = reap(c.pid);
        EXPECT_FALSE(r.exited) << what;
        EXPECT_EQ(r.signal, sig) << what;
        EXPECT_EQ(read_file(dir + "/f.Z"), "old") << what;
        EXPECT_TRUE(temporaries(dir).empty()) << what;
    }
    setrlimit(RLIMIT_CORE, &old_core);
}

}  // namespace
