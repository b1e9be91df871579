// The group of the new F.Z when rlepack F replaces an F.Z of the runner's own: kept where
// the runner may give the file that group, else the runner's, with the group and others
// bits cut to those the old file gave both. Run by a runner that belongs to two groups:
// the test's own user where it has a second group, or, as root, nobody given a second
// group. A group the runner may not give is made without root by a user namespace that
// maps only the runner's own user and primary group: there its second group is unmapped.
#include "rle_reference.h"
#include "rle_tool_test.h"

#include <grp.h>
#include <iostream>
#include <optional>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace rle_test;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr gid_t second_group_as_root = 100;  // any group but 0 and nogroup

// Who runs rlepack: `uid` with primary group `primary` and also `second`. `drop`: the
// test is root and the child becomes that user first.
struct Runner {
    uid_t uid;
    gid_t primary, second;
    bool drop;
};

// The runner, or why there is none here.
std::optional<Runner> two_group_runner(std::string &why_not)
{
    if (geteuid() == 0)
        return Runner{nobody, nogroup, second_group_as_root, true};
    std::vector<gid_t> groups(NGROUPS_MAX);
    int n = getgroups((int)groups.size(), groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[i] != getegid())
            return Runner{geteuid(), getegid(), groups[i], false};
    why_not = "the runner is not root and belongs to one group only";
    return std::nullopt;
}

// How a run in a forked child went: the tool's exit status (-1 when a signal ended it)
// and standard error, or, when the child could not become the runner, why (`refused`).
struct Outcome {
    int status = -1;
    std::string err, refused;
};

void write_all(int fd, const std::string &s)
{
    (void)!write(fd, s.data(), s.size());
}

// In the child: a user namespace in which the runner is root and nothing but its own
// user and primary group is mapped. "" or why it cannot be made.
std::string enter_namespace(const Runner &who)
{
    if (unshare(CLONE_NEWUSER) != 0)
        return std::string("no user namespace here: ") + strerror(errno);
    const std::pair<const char *, std::string> maps[] = {
        {"/proc/self/uid_map", "0 " + std::to_string(who.uid) + " 1"},
        {"/proc/self/setgroups", "deny"},
        {"/proc/self/gid_map", "0 " + std::to_string(who.primary) + " 1"},
    };
    for (const auto &[file, line] : maps) {
        int fd = open(file, O_WRONLY);
        bool written = fd != -1 && write(fd, line.data(), line.size()) == (ssize_t)line.size();
        int err = errno;
        if (fd != -1)
            close(fd);
        if (!written)
            return std::string("cannot write ") + file + ": " + strerror(err);
    }
    return "";
}

// Runs `how` as the runner, in its own user namespace when `in_namespace`.
Outcome run_as(const Runner &who, bool in_namespace, const Invocation &how)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        abort();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        gid_t groups[] = {who.primary, who.second};
        if (who.drop && (setgroups(2, groups) != 0 || setgid(who.primary) != 0 ||
                         setuid(who.uid) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0)) {
            write_all(report[1], std::string("R") + "cannot become the runner: " + strerror(errno));
            _exit(0);
        }
        std::string refused = in_namespace ? enter_namespace(who) : "";
        if (!refused.empty()) {
            write_all(report[1], "R" + refused);
            _exit(0);
        }
        Result r = run(how);
        write_all(report[1], "S" + std::to_string(r.exited ? r.status : -1) + "\n" + r.err);
        _exit(0);
    }
    close(report[1]);
    std::string said = read_for(report[0], -1);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    Outcome o;
    if (said.starts_with("R")) {
        o.refused = said.substr(1);
    } else if (said.starts_with("S")) {
        size_t eol = said.find('\n');
        o.status = std::stoi(said.substr(1, eol - 1));
        o.err = said.substr(eol + 1);
    } else {
        o.refused = "the child reported nothing";
    }
    return o;
}

struct GroupCase {
    const char *name;
    bool in_namespace;  // where the runner's second group is unmapped
    mode_t old_mode;
    bool keeps_group;  // else the new F.Z has the runner's primary group
    mode_t new_mode;   // under umask 022
};

const GroupCase group_cases[] = {
    {"a group the runner belongs to besides its own", false, 0660, true, 0660},
    // Others had read, as the group had: both keep it, and the group loses its write.
    {"a group the runner may not give", true, 0664, false, 0644},
    // The group's read was not the others': nobody gains it through the runner's group.
    {"a group the runner may not give, read by that group only", true, 0640, false, 0600},
};

struct Way {
    const char *name;
    std::vector<std::string> env;
};

TEST(ReplacementGroup, KeptWhereTheRunnerMayGiveItElseItsBitsAreCut)
{
    std::string why_not;
    std::optional<Runner> who = two_group_runner(why_not);
    if (!who)
        GTEST_SKIP() << why_not;
    Outcome probe = run_as(*who, false, {.args = {"rlepack"}});
    if (!probe.refused.empty() || probe.status != 0)
        GTEST_SKIP() << "the built programs cannot be run as the runner here: " << probe.refused
                     << probe.err;
    const Way ways[] = {
        {"unnamed file", {}},
        {"named temporary", preload_env("no_tmpfile")},
    };
    ScopedUmask um(022);
    const std::string plain = "packed for its group\n\n\n\n";
    std::vector<std::string> not_tried;
    int tried = 0;
    for (const GroupCase &k : group_cases)
        for (const Way &way : ways) {
            std::string what = std::string(k.name) + ", " + way.name;
            std::string base = make_temp_dir();
            ASSERT_EQ(chmod(base.c_str(), 0755), 0);
            std::string dir = base + "/d";
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            write_file(dir + "/f", plain);
            ASSERT_EQ(chmod((dir + "/f").c_str(), 0644), 0);
            write_file(dir + "/f.Z", "old");
            ASSERT_EQ(chmod((dir + "/f.Z").c_str(), k.old_mode), 0);
            ASSERT_EQ(chown((dir + "/f.Z").c_str(), who->uid, who->second), 0) << strerror(errno);
            ASSERT_EQ(chown(dir.c_str(), who->uid, who->primary), 0) << strerror(errno);

            Outcome o = run_as(*who, k.in_namespace,
                               {.args = {"rlepack", "f"}, .cwd = dir, .extra_env = way.env});
            if (!o.refused.empty()) {
                not_tried.push_back(what + ": " + o.refused);
                continue;
            }
            ++tried;
            EXPECT_EQ(o.err, "") << what;
            EXPECT_EQ(o.status, 0) << what;
            struct stat st {};
            ASSERT_EQ(lstat((dir + "/f.Z").c_str(), &st), 0) << what;
            EXPECT_EQ(st.st_uid, who->uid) << what;
            EXPECT_EQ(st.st_gid, k.keeps_group ? who->second : who->primary) << what;
            EXPECT_EQ(st.st_mode & 07777, k.new_mode) << what;
            EXPECT_EQ(read_file(dir + "/f.Z"), reference_pack(plain)) << what;
            EXPECT_TRUE(temporaries(dir).empty()) << what;
        }
    for (const std::string &line : not_tried)
        std::cout << "not tried: " << line << "\n";
    if (tried == 0)
        GTEST_SKIP() << not_tried.front();
}

}  // namespace
