// The byte tools under the control groups that a preloaded seam (preload/cgroup_files.cpp)
// makes them find: /proc/self/cgroup and /proc/self/mountinfo name groups in directories
// of the test's own, holding the limit files it writes, for cgroup v1 and v2.
//
// A CPU quota shows in the workers rlepack starts into a pipe that the test holds full
// (one per usable processor, at most six, none on one); a memory group without room for
// the mapped windows, in the input read with read(): no mapping of it in
// /proc/PID/maps, and no workers.
#include "byte_tools.h"
#include "input_source.h"
#include "run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Large enough for rlepack's threads, and for an output that the pipe, the tools' blocks
// and the workers' memory cannot hold: the test reads a little of it, then looks.
constexpr size_t input_size = size_t{32} << 20;
constexpr size_t read_before_looking = size_t{512} << 10;
constexpr int looks = 5;

// Runs of 12 of a random byte: packs to a quarter, so rlepack takes its threads into a
// pipe, and rlexpand has a few MiB to unpack.
const std::string &plain()
{
    static const std::string s = [] {
        std::mt19937 gen(3);
        std::string bytes;
        while (bytes.size() < input_size)
            bytes.append(12, (char)gen());
        return bytes;
    }();
    return s;
}

// The mounts the seam shows; @ stands for the directory that holds the hierarchies. A
// cpuset hierarchy holds a quota of one processor, which only a reader that took
// "cpuset" for "cpu" would find.
const char standard_mounts[] = "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                               "36 22 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                               "39 36 0:35 / @/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
                               "37 36 0:33 / @/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
                               "40 36 0:36 / @/memory rw,relatime - cgroup cgroup rw,memory\n"
                               "46 36 0:42 / @/unified rw,relatime - cgroup2 cgroup2 rw\n";

const char v1_groups[] = "9:name=systemd:/box/job\n4:memory:/box/job\n3:cpuset:/box/job\n"
                         "1:cpu,cpuacct:/box/job\n0::/\n";
const char v2_group[] = "0::/box/job\n";

// A file under the hierarchies' directory, or a directory in its place, which opens but
// cannot be read.
struct GroupFile {
    std::string path;
    std::string contents;
    bool unreadable = false;
};

const bool unreadable = true;

void make_dirs(const std::string &path)
{
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; at++)
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

std::string replace_all(std::string s, char mark, const std::string &with)
{
    for (size_t at; (at = s.find(mark)) != std::string::npos;)
        s.replace(at, 1, with);
    return s;
}

// Writes the seam's files into a fresh directory and returns the environment that shows
// them to a program. cgroup nullptr leaves /proc/self/cgroup missing.
std::vector<std::string> seam(const char *cgroup, const std::vector<GroupFile> &files,
                              const char *mounts = standard_mounts)
{
    std::string dir = make_temp_dir();
    std::string fs = dir + "/fs";
    make_dirs(dir + "/proc");
    if (cgroup)
        write_file(dir + "/proc/cgroup", cgroup);
    write_file(dir + "/proc/mountinfo", replace_all(mounts, '@', fs));
    for (const char *hierarchy : {"cpu", "cpuset", "memory", "unified"})
        make_dirs(fs + "/" + hierarchy);
    make_dirs(fs + "/cpuset/box/job");
    write_file(fs + "/cpuset/box/job/cpu.cfs_quota_us", "100000\n");
    write_file(fs + "/cpuset/box/job/cpu.cfs_period_us", "100000\n");
    for (const GroupFile &f : files) {
        std::string path = fs + "/" + f.path;
        make_dirs(path.substr(0, path.rfind('/')));
        if (f.unreadable)
            make_dirs(path);
        else
            write_file(path, f.contents);
    }
    std::vector<std::string> env = preload_env("cgroup_files");
    env.push_back("CGROUP_FILES_DIR=" + dir + "/proc");
    return env;
}

int processors()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Runs body with the affinity mask cut to its first `keep` processors (0: as it is).
template <typename F>
void with_processors(int keep, F body)
{
    cpu_set_t all, some;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&some);
    for (int c = 0, kept = 0; c < CPU_SETSIZE && kept < keep; c++)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &some);
            kept++;
        }
    if (keep > 0) {
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    }
    body();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

int threads_named(pid_t pid, const std::string &name)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    int count = 0;
    DIR *d = opendir(tasks.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        std::string comm;
        std::getline(std::ifstream(tasks + "/" + e->d_name + "/comm"), comm);
        count += comm == name;
    }
    if (d)
        closedir(d);
    return count;
}

bool maps_file(pid_t pid, const std::string &path)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

// What a tool showed while its output pipe was full, and how it ended.
struct Seen {
    int packers = -1;
    bool mapped = false;
    bool whole = false;  // its whole output, and status 0
};

Seen run_held(const ByteTool &t, const std::string &input_path, const std::string &want,
              const std::vector<std::string> &env)
{
    Seen seen;
    Child c = spawn({.args = {t.name}, .stdin_path = input_path, .extra_env = env});
    std::string out = read_some(c.out, read_before_looking);
    // A few looks while the pipe is held full, so that one between two windows of the
    // serial reader, or before the last worker is named, does not decide.
    for (int look = 0; look < looks; look++) {
        seen.packers = std::max(seen.packers, threads_named(c.pid, "packer"));
        seen.mapped = seen.mapped || maps_file(c.pid, input_path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out += read_for(c.out, -1);
    Result r = reap(c.pid);
    seen.whole = r.exited && r.status == 0 && out == want;
    return seen;
}

// The workers rlepack starts into a pipe on `usable` processors.
int packers_for(int usable)
{
    int workers = std::min(usable, piece_mappers);
    return workers >= 2 ? workers : 0;
}

struct QuotaCase {
    const char *name;
    const char *cgroup;
    std::vector<GroupFile> files;
    int quota;     // processors the quota pays for; 0 for no quota
    int mask = 0;  // processors left in the affinity mask; 0 for all of them
    const char *mounts = standard_mounts;
};

const QuotaCase quota_cases[] = {
    {"v1 no quota",
     v1_groups,
     {{"cpu/box/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/box/job/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1 two processors",
     v1_groups,
     {{"cpu/box/job/cpu.cfs_quota_us", "200000\n"}, {"cpu/box/job/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 one and a half, rounded up",
     v1_groups,
     {{"cpu/box/job/cpu.cfs_quota_us", "150000\n"}, {"cpu/box/job/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1 one processor",
     v1_groups,
     {{"cpu/box/job/cpu.cfs_quota_us", "100000\n"}, {"cpu/box/job/cpu.cfs_period_us", "100000\n"}},
     1},
    {"v1 a parent's quota",
     v1_groups,
     {{"cpu/box/job/cpu.cfs_quota_us", "-1\n"},
      {"cpu/box/job/cpu.cfs_period_us", "100000\n"},
      {"cpu/box/cpu.cfs_quota_us", "300000\n"},
      {"cpu/box/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1 the least of a group's and its parent's",
     v1_groups,
     {{"cpu/box/job/cpu.cfs_quota_us", "250000\n"},
      {"cpu/box/job/cpu.cfs_period_us", "100000\n"},
      {"cpu/box/cpu.cfs_quota_us", "400000\n"},
      {"cpu/box/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1 quota unreadable",
     v1_groups,
     {{"cpu/box/job/cpu.cfs_quota_us", "", unreadable},
      {"cpu/box/job/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1 period missing", v1_groups, {{"cpu/box/job/cpu.cfs_quota_us", "100000\n"}}, 0},
    {"v1 a mask smaller than the quota",
     v1_groups,
     {{"cpu/box/job/cpu.cfs_quota_us", "400000\n"}, {"cpu/box/job/cpu.cfs_period_us", "100000\n"}},
     4,
     2},
    {"v1 a mount of the group's part of the hierarchy only",
     v1_groups,
     {{"cpu/job/cpu.cfs_quota_us", "200000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
     2,
     0,
     "37 36 0:33 /box @/cpu rw - cgroup cgroup rw,cpu,cpuacct\n"},
    {"v1 a mount point with a space",
     v1_groups,
     {{"c pu/box/job/cpu.cfs_quota_us", "200000\n"},
      {"c pu/box/job/cpu.cfs_period_us", "100000\n"}},
     2,
     0,
     "37 36 0:33 / @/c\\040pu rw - cgroup cgroup rw,cpu,cpuacct\n"},
    {"v2 no quota", v2_group, {{"unified/box/job/cpu.max", "max 100000\n"}}, 0},
    {"v2 two processors", v2_group, {{"unified/box/job/cpu.max", "200000 100000\n"}}, 2},
    {"v2 one and a half, rounded up",
     v2_group,
     {{"unified/box/job/cpu.max", "150000 100000\n"}},
     2},
    {"v2 half a processor", v2_group, {{"unified/box/job/cpu.max", "50000 100000\n"}}, 1},
    {"v2 a parent's quota",
     v2_group,
     {{"unified/box/job/cpu.max", "max 100000\n"}, {"unified/box/cpu.max", "300000 100000\n"}},
     3},
    {"v2 quota unreadable", v2_group, {{"unified/box/job/cpu.max", "", unreadable}}, 0},
    {"v1 and v2, v2 binding",
     "1:cpu,cpuacct:/box/job\n0::/box/job\n",
     {{"cpu/box/job/cpu.cfs_quota_us", "-1\n"},
      {"cpu/box/job/cpu.cfs_period_us", "100000\n"},
      {"unified/box/job/cpu.max", "300000 100000\n"}},
     3},
    {"no /proc/self/cgroup", nullptr, {}, 0},
};

void PrintTo(const QuotaCase &c, std::ostream *os)
{
    *os << c.name;
}

class Quota : public testing::TestWithParam<QuotaCase> {};

// The packed output is worked out once for every row.
const std::string &packed()
{
    static const std::string s = rle_test::reference_pack(plain());
    return s;
}

TEST_P(Quota, RlepackStartsAWorkerForEachProcessorTheQuotaAndTheMaskAllow)
{
    const QuotaCase &c = GetParam();
    std::string dir = make_temp_dir();
    write_file(dir + "/input", plain());
    std::vector<std::string> env = seam(c.cgroup, c.files, c.mounts);
    with_processors(c.mask, [&] {
        int mask = processors();
        int usable = c.quota > 0 ? std::min(mask, c.quota) : mask;
        Seen seen = run_held(byte_tools[0], dir + "/input", packed(), env);
        EXPECT_EQ(seen.packers, packers_for(usable)) << "mask " << mask;
        EXPECT_TRUE(seen.whole);
    });
}

INSTANTIATE_TEST_SUITE_P(Groups, Quota, testing::ValuesIn(quota_cases),
                         [](const testing::TestParamInfo<QuotaCase> &row) {
                             std::string name = row.param.name;
                             for (char &ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name;
                         });

// The memory rows: limits and uses around the room a mapped input needs.
constexpr size_t mib = size_t{1} << 20;

std::string count(size_t n)
{
    return std::to_string(n) + "\n";
}

struct RoomCase {
    const char *name;
    const char *cgroup;
    std::vector<GroupFile> files;
    bool mapped;
    // Room enough for every worker the processors allow; where there is less, how many
    // of them fit is the thread engine's to weigh, and rlepack may start fewer.
    bool all_workers = false;
};

const char v1_job[] = "memory/box/job/";
const char v2_job[] = "unified/box/job/";

std::vector<GroupFile> v1_files(const char *level, size_t limit, size_t usage)
{
    std::string at = std::string("memory/") + level;
    return {{at + "memory.limit_in_bytes", count(limit)},
            {at + "memory.usage_in_bytes", count(usage)}};
}

template <typename... More>
std::vector<GroupFile> with(std::vector<GroupFile> files, More... more)
{
    (files.push_back(more), ...);
    return files;
}

const std::string v1_unlimited = "9223372036854771712\n";

const std::vector<RoomCase> &room_cases()
{
    static const std::vector<RoomCase> cases = {
        {"v1 no limit",
         v1_groups,
         {{std::string(v1_job) + "memory.limit_in_bytes", v1_unlimited},
          {std::string(v1_job) + "memory.usage_in_bytes", count(mib)}},
         true,
         true},
        {"v1 room to spare", v1_groups, v1_files("box/job/", 4096 * mib, mib), true, true},
        {"v1 room for the windows exactly", v1_groups,
         v1_files("box/job/", mapping_room + mib, mib), true},
        {"v1 a page short of it", v1_groups, v1_files("box/job/", mapping_room + mib - 4096, mib),
         false},
        {"v1 a group nearly full", v1_groups, v1_files("box/job/", 12 * mib, 6 * mib), false},
        {"v1 inactive file pages count as room", v1_groups,
         with(v1_files("box/job/", 12 * mib, 11 * mib),
              GroupFile{std::string(v1_job) + "memory.stat",
                        "cache 9437184\nrss 2097152\ntotal_inactive_file " +
                            std::to_string(8 * mib) + "\n"}),
         true},
        {"v1 a parent nearly full", v1_groups,
         with(v1_files("box/job/", 9223372036854771712u, mib),
              GroupFile{"memory/box/memory.limit_in_bytes", count(16 * mib)},
              GroupFile{"memory/box/memory.usage_in_bytes", count(10 * mib)}),
         false},
        {"v1 usage past the limit", v1_groups, v1_files("box/job/", 6 * mib, 7 * mib), false},
        {"v1 limit unreadable",
         v1_groups,
         {{std::string(v1_job) + "memory.limit_in_bytes", "", unreadable},
          {std::string(v1_job) + "memory.usage_in_bytes", count(mib)}},
         true,
         true},
        {"v2 no limit",
         v2_group,
         {{std::string(v2_job) + "memory.max", "max\n"},
          {std::string(v2_job) + "memory.high", "max\n"},
          {std::string(v2_job) + "memory.current", count(mib)}},
         true,
         true},
        {"v2 room to spare",
         v2_group,
         {{std::string(v2_job) + "memory.max", count(4096 * mib)},
          {std::string(v2_job) + "memory.high", "max\n"},
          {std::string(v2_job) + "memory.current", count(mib)}},
         true,
         true},
        {"v2 memory.max small",
         v2_group,
         {{std::string(v2_job) + "memory.max", count(6 * mib)},
          {std::string(v2_job) + "memory.high", "max\n"},
          {std::string(v2_job) + "memory.current", count(0)}},
         false},
        {"v2 memory.high under a large memory.max",
         v2_group,
         {{std::string(v2_job) + "memory.max", count(64 * mib)},
          {std::string(v2_job) + "memory.high", count(6 * mib)},
          {std::string(v2_job) + "memory.current", count(0)}},
         false},
        {"v2 a parent's memory.max",
         v2_group,
         {{std::string(v2_job) + "memory.max", "max\n"},
          {std::string(v2_job) + "memory.current", count(mib)},
          {"unified/box/memory.max", count(12 * mib)},
          {"unified/box/memory.current", count(6 * mib)}},
         false},
        {"v2 inactive file pages count as room",
         v2_group,
         {{std::string(v2_job) + "memory.max", count(12 * mib)},
          {std::string(v2_job) + "memory.current", count(11 * mib)},
          {std::string(v2_job) + "memory.stat",
           "anon 2097152\nfile 9437184\ninactive_file " + std::to_string(8 * mib) + "\n"}},
         true},
        {"v2 memory.current unreadable",
         v2_group,
         {{std::string(v2_job) + "memory.max", count(6 * mib)},
          {std::string(v2_job) + "memory.current", "", unreadable}},
         true,
         true},
        {"no /proc/self/cgroup", nullptr, {}, true, true},
    };
    return cases;
}

}  // namespace

// For each tool and each group: the input mapped where the group leaves room for it, and
// read with read() where it does not; the whole output, status 0, either way. rlepack's
// workers start only on a mapped input, all of them where the room is unbounded or vast.
TEST(MemoryRoom, EachToolMapsItsInputOnlyWhereItsGroupLeavesRoom)
{
    std::string dir = make_temp_dir();
    for (const ByteTool &t : byte_tools) {
        std::string input = t.input(plain());
        std::string want = t.output(input);
        std::string path = dir + "/" + t.name + ".in";
        write_file(path, input);
        bool packs = std::string(t.name) == "rlepack";
        for (const RoomCase &c : room_cases()) {
            Seen seen = run_held(t, path, want, seam(c.cgroup, c.files));
            std::string what = std::string(t.name) + ", " + c.name;
            EXPECT_EQ(seen.mapped, c.mapped) << what;
            if (packs && (c.all_workers || !c.mapped)) {
                EXPECT_EQ(seen.packers, c.mapped ? packers_for(processors()) : 0) << what;
            } else if (packs) {
                EXPECT_LE(seen.packers, packers_for(processors())) << what;
            }
            EXPECT_TRUE(seen.whole) << what;
        }
    }
}
