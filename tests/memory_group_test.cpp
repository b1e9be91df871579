// The byte tools in a real memory group with a small limit, on a mapped input of a few
// hundred MiB that is not in the page cache, to /dev/null: each ends within seconds with
// its whole output and status 0, or with one line and status 1; none stands still
// faulting its pages in again and again, and none is killed. cat, which reads with
// read(), is the measure: a limit at which cat fails asks nothing of the tools.
//
// The group is made under the test's own (cgroup v1's memory hierarchy, or v2's where
// its memory controller is given to children), which takes root; elsewhere the test is
// skipped.
#include "bytes.h"
#include "rle/rle_reference.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t mib = size_t{1} << 20;
constexpr size_t input_size = 320 * mib;
// A run to /dev/null takes well under a second at these limits; one that faults without
// end is stopped here.
constexpr int watchdog_seconds = 15;

// Runs of 12 of a byte between 12 random bytes: packs to five eighths, so rlexpand too
// reads a few hundred MiB.
std::string plain_input()
{
    std::mt19937 gen(11);
    std::string s;
    s.reserve(input_size + 24);
    while (s.size() < input_size) {
        s.append(12, (char)gen());
        for (int k = 0; k < 12; k++)
            s += (char)gen();
    }
    s.resize(input_size);
    return s;
}

// Where groups can be made: a directory of the test's own group, and the name of the
// limit file there.
struct Hierarchy {
    std::string parent;
    const char *limit_file = nullptr;
    std::string why_not;  // when no group can be made
};

std::string mount_of(const std::string &fstype, const std::string &option)
{
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
        std::string id, parent, device, root, point, type, source, options;
        before >> id >> parent >> device >> root >> point;
        after >> type >> source >> options;
        if (type == fstype && root == "/" &&
            (option.empty() || ("," + options + ",").find("," + option + ",") != std::string::npos))
            return point;
    }
    return "";
}

// The path of this process's group on the line of /proc/self/cgroup that carries the
// controller `wanted` (v1), or on its "0::" line when `wanted` is "" (v2).
bool own_group(const std::string &wanted, std::string &path)
{
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        bool match = wanted.empty()
                         ? line.compare(0, 3, "0::") == 0
                         : ("," + controllers + ",").find("," + wanted + ",") != std::string::npos;
        if (match) {
            path = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

Hierarchy find_hierarchy()
{
    Hierarchy h;
    if (sanitized_build() || getenv("TOOLS_TEST_EMULATOR")) {
        // Their runtimes' own memory would not fit these limits.
        h.why_not = "the tools run under a sanitizer or an emulator";
        return h;
    }
    if (geteuid() != 0) {
        h.why_not = "making a memory group takes root";
        return h;
    }
    std::string path, point;
    if (own_group("memory", path) && !(point = mount_of("cgroup", "memory")).empty()) {
        h.parent = point + (path == "/" ? "" : path);
        h.limit_file = "memory.limit_in_bytes";
    } else if (own_group("", path) && !(point = mount_of("cgroup2", "")).empty()) {
        h.parent = point + (path == "/" ? "" : path);
        h.limit_file = "memory.max";
        std::string given = read_file(h.parent + "/cgroup.subtree_control");
        if (given.find("memory") == std::string::npos) {
            h.why_not = "cgroup v2 gives no memory controller to this group's children";
            return h;
        }
    } else {
        h.why_not = "no memory hierarchy of cgroup v1 or v2 is mounted";
        return h;
    }
    std::string probe = h.parent + "/tools-probe-" + std::to_string(getpid());
    if (mkdir(probe.c_str(), 0755) != 0) {
        h.why_not = "cannot make a group in " + h.parent + ": " + strerror(errno);
        return h;
    }
    rmdir(probe.c_str());
    return h;
}

// A group of its own for one run, removed when the run is over.
struct Group {
    std::string dir;
};

Group make_group(const Hierarchy &h, size_t limit, int serial)
{
    Group g{h.parent + "/tools-test-" + std::to_string(getpid()) + "-" + std::to_string(serial)};
    EXPECT_EQ(mkdir(g.dir.c_str(), 0755), 0) << g.dir << ": " << strerror(errno);
    write_file(g.dir + "/" + h.limit_file, std::to_string(limit));
    return g;
}

void remove_group(const Group &g)
{
    // A process killed in reclaim leaves its group busy for a moment.
    for (int tries = 0; rmdir(g.dir.c_str()) != 0 && errno == EBUSY && tries < 200; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Syncs the file and drops it from the page cache, so that a run's reads come from the
// disk and are charged to the run's group.
void drop_cached(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// The inputs, made once, and the bytes each program writes for them.
struct Inputs {
    std::string dir, plain, packed;
    size_t plain_size = 0, packed_size = 0;
};

const Inputs &inputs()
{
    static const Inputs in = [] {
        Inputs made;
        made.dir = make_temp_dir();
        made.plain = made.dir + "/f";
        made.packed = made.dir + "/f.Z";
        std::string plain = plain_input();
        std::string packed = rle_test::reference_pack(plain);
        write_file(made.plain, plain);
        write_file(made.packed, packed);
        made.plain_size = plain.size();
        made.packed_size = packed.size();
        return made;
    }();
    return in;
}

struct Row {
    const char *name;
    std::string program;
    const std::string &(*input)(const Inputs &);
    size_t (*bytes)(const Inputs &);
};

const std::string &plain_path(const Inputs &in)
{
    return in.plain;
}

const std::string &packed_path(const Inputs &in)
{
    return in.packed;
}

const Row cat_row = {"cat", "/bin/cat", plain_path, [](const Inputs &in) { return in.plain_size; }};

const Row tool_rows[] = {
    {"rlexpand", tool("rlexpand"), packed_path, [](const Inputs &in) { return in.plain_size; }},
    {"evensift", tool("evensift"), plain_path,
     [](const Inputs &in) { return (in.plain_size + 1) / 2; }},
    {"rlepack", tool("rlepack"), plain_path, [](const Inputs &in) { return in.packed_size; }},
};

// How a run in a group of `limit` bytes ended, and the bytes it wrote to /dev/null (-1
// when it left no count: killed, or ended by a signal).
struct Outcome {
    Result result;
    long long bytes = -1;
};

Outcome run_in_group(const Hierarchy &h, size_t limit, const Row &row)
{
    static int serial = 0;
    const Inputs &in = inputs();
    const std::string &input = row.input(in);
    drop_cached(input);
    Group g = make_group(h, limit, serial++);
    std::string count = in.dir + "/count";
    unlink(count.c_str());
    std::vector<std::string> env = preload_env("count_output");
    env.push_back("COUNT_OUTPUT_FILE=" + count);
    // The shell puts itself in the group, then becomes the program.
    std::string script = "echo $$ > " + g.dir + "/cgroup.procs && exec " + row.program;
    Outcome o;
    o.result = run({.args = {"sh", "-c", script},
                    .program = "/bin/sh",
                    .stdin_path = input,
                    .stdout_path = "/dev/null",
                    .extra_env = env,
                    .timeout_seconds = watchdog_seconds});
    std::string counted = access(count.c_str(), F_OK) == 0 ? read_file(count) : "";
    if (!counted.empty())
        o.bytes = std::stoll(counted);
    remove_group(g);
    return o;
}

bool succeeded(const Outcome &o, const Row &row)
{
    return o.result.exited && o.result.status == 0 && o.bytes == (long long)row.bytes(inputs());
}

class MemoryGroup : public testing::TestWithParam<size_t> {};

TEST_P(MemoryGroup, EachToolGivesItsBytesOrOneLineAndNeverStandsStillNorIsKilled)
{
    static const Hierarchy h = find_hierarchy();
    if (!h.why_not.empty())
        GTEST_SKIP() << h.why_not;
    size_t limit = GetParam() * mib;
    Outcome cat = run_in_group(h, limit, cat_row);
    if (!succeeded(cat, cat_row))
        GTEST_SKIP() << "cat itself fails in a group of " << GetParam() << " MiB";
    for (const Row &row : tool_rows) {
        Outcome o = run_in_group(h, limit, row);
        const Result &r = o.result;
        EXPECT_FALSE(r.timed_out) << row.name << " still running after " << watchdog_seconds
                                  << " s";
        EXPECT_TRUE(r.exited) << row.name << " ended by signal " << r.signal;
        if (!r.exited || r.timed_out)
            continue;
        if (r.status == 0) {
            EXPECT_EQ(o.bytes, (long long)row.bytes(inputs())) << row.name;
        } else {
            EXPECT_EQ(r.status, 1) << row.name;
            EXPECT_TRUE(!r.err.empty() && r.err.find('\n') == r.err.size() - 1)
                << row.name << " wrote: " << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, MemoryGroup, testing::Values(8, 12),
                         [](const testing::TestParamInfo<size_t> &row) {
                             return std::to_string(row.param) + "MiB";
                         });

}  // namespace
