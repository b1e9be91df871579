#include "cgroup_limits.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// A limit at or above this is none: v1 shows "no limit" as the largest count of pages it
// holds (9223372036854771712 with 4 KiB pages), v2 as "max".
constexpr uint64_t no_limit = uint64_t{1} << 62;

// The whole of a small file; false when it cannot be opened or read.
bool read_text(const std::string &path, std::string &text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    return n == 0;
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
        size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at - from));
        if (at == std::string_view::npos)
            return parts;
        from = at + 1;
    }
}

bool has_word(std::string_view list, std::string_view word)
{
    auto words = split(list, ',');
    return std::find(words.begin(), words.end(), word) != words.end();
}

// A decimal count at the start of s (a file's first word); false for "max", "-1", "".
bool parse_count(std::string_view s, uint64_t &value)
{
    size_t k = 0;
    value = 0;
    for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) {
        if (value > (UINT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (uint64_t)(s[k] - '0');
    }
    return k > 0 && (k == s.size() || s[k] == ' ' || s[k] == '\n');
}

// mountinfo writes a space, tab, newline and backslash in a path as \ and three octal digits.
std::string unescape(std::string_view s)
{
    std::string out;
    for (size_t k = 0; k < s.size(); k++) {
        if (s[k] == '\\' && k + 3 < s.size()) {
            int code = 0;
            bool octal = true;
            for (size_t d = 1; d <= 3; d++)
                if (s[k + d] >= '0' && s[k + d] <= '7')
                    code = code * 8 + (s[k + d] - '0');
                else
                    octal = false;
            if (octal) {
                out.push_back((char)code);
                k += 3;
                continue;
            }
        }
        out.push_back(s[k]);
    }
    return out;
}

// This process's group in one hierarchy: its directory and the top of the mount that
// holds it, both absolute; the walk up the path goes from the one to the other.
struct GroupDir {
    std::string group;
    std::string top;
};

// Where the group `path` (as /proc/self/cgroup names it) lies among the mounts of
// `mountinfo` of file system type `fstype` that carry `controller` ("" for any).
bool find_group(const std::string &mountinfo, std::string_view fstype, std::string_view controller,
                std::string_view path, GroupDir &dir)
{
    for (std::string_view line : split(mountinfo, '\n')) {
        auto fields = split(line, ' ');
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields.end() - dash < 4)
            continue;
        if (dash[1] != fstype || (!controller.empty() && !has_word(dash[3], controller)))
            continue;
        std::string root = unescape(fields[3]);
        std::string below;  // the group's path under the mount's root
        if (root == "/")
            below = std::string(path);
        else if (path == root)
            below = "";
        else if (path.substr(0, root.size()) == root && path.size() > root.size() &&
                 path[root.size()] == '/')
            below = std::string(path.substr(root.size()));
        else
            continue;  // this mount shows another part of the hierarchy
        dir.top = unescape(fields[4]);
        while (!below.empty() && below.back() == '/')
            below.pop_back();
        dir.group = dir.top + below;
        return true;
    }
    return false;
}

// The groups of this process for `controller`: its v1 group, if a v1 hierarchy carries
// that controller, and its v2 group.
struct Groups {
    bool v1 = false, v2 = false;
    GroupDir v1_dir, v2_dir;
};

// /proc/self/cgroup and /proc/self/mountinfo, read once: the kernel writes mountinfo
// afresh at each read, and that was most of what a look at the limits cost.
struct ProcFiles {
    bool read = false;
    std::string cgroup, mountinfo;
};

const ProcFiles &proc_files()
{
    static const ProcFiles files = [] {
        ProcFiles f;
        f.read = read_text("/proc/self/cgroup", f.cgroup) &&
                 read_text("/proc/self/mountinfo", f.mountinfo);
        return f;
    }();
    return files;
}

Groups groups_of(std::string_view controller)
{
    Groups g;
    const ProcFiles &proc = proc_files();
    if (!proc.read)
        return g;
    const std::string &cgroup = proc.cgroup, &mountinfo = proc.mountinfo;
    for (std::string_view line : split(cgroup, '\n')) {
        // "ID:CONTROLLERS:PATH"; the path may itself hold colons.
        size_t first = line.find(':');
        size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        std::string_view id = line.substr(0, first);
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string_view path = line.substr(second + 1);
        if (id == "0" && controllers.empty())
            g.v2 = g.v2 || find_group(mountinfo, "cgroup2", "", path, g.v2_dir);
        else if (has_word(controllers, controller))
            g.v1 = g.v1 || find_group(mountinfo, "cgroup", controller, path, g.v1_dir);
    }
    return g;
}

// The directories from the group up to the top of its mount, the group first.
std::vector<std::string> path_up(const GroupDir &dir)
{
    std::vector<std::string> levels;
    std::string at = dir.group;
    for (;;) {
        levels.push_back(at);
        if (at.size() <= dir.top.size())
            return levels;
        at.erase(at.rfind('/'));
    }
}

bool read_count(const std::string &path, uint64_t &value)
{
    std::string text;
    return read_text(path, text) && parse_count(text, value);
}

// The value of `key` in a file of "key value" lines (memory.stat).
bool read_keyed(const std::string &path, std::string_view key, uint64_t &value)
{
    std::string text;
    if (!read_text(path, text))
        return false;
    for (std::string_view line : split(text, '\n'))
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ' ')
            return parse_count(line.substr(key.size() + 1), value);
    return false;
}

// Processors a quota of `quota` per `period` lets run at once, rounded up (0: none).
uint64_t processors_of(uint64_t quota, uint64_t period)
{
    if (period == 0 || quota >= no_limit)
        return 0;
    return std::max<uint64_t>(1, (quota + period - 1) / period);
}

// The least nonzero of a and b, or 0 when both are 0.
uint64_t least_set(uint64_t a, uint64_t b)
{
    return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

// The room a group leaves: its limit less what it holds but for its inactive file pages.
uint64_t room_of(uint64_t limit, uint64_t used, uint64_t inactive_file)
{
    used -= std::min(used, inactive_file);
    return limit > used ? limit - used : 0;
}

}  // namespace

int quota_processors()
{
    Groups g = groups_of("cpu");
    uint64_t least = 0;
    if (g.v1) {
        for (const std::string &level : path_up(g.v1_dir)) {
            uint64_t quota, period;
            if (read_count(level + "/cpu.cfs_quota_us", quota) &&
                read_count(level + "/cpu.cfs_period_us", period))
                least = least_set(least, processors_of(quota, period));
        }
    }
    if (g.v2) {
        for (const std::string &level : path_up(g.v2_dir)) {
            // "QUOTA PERIOD", the quota "max" when there is none.
            std::string text;
            uint64_t quota, period;
            size_t space;
            if (read_text(level + "/cpu.max", text) && parse_count(text, quota) &&
                (space = text.find(' ')) != std::string::npos &&
                parse_count(std::string_view(text).substr(space + 1), period))
                least = least_set(least, processors_of(quota, period));
        }
    }
    return (int)std::min<uint64_t>(least, INT32_MAX);
}

size_t memory_room()
{
    Groups g = groups_of("memory");
    uint64_t least = UINT64_MAX;
    if (g.v1) {
        for (const std::string &level : path_up(g.v1_dir)) {
            uint64_t limit, used, inactive = 0;
            if (!read_count(level + "/memory.limit_in_bytes", limit) || limit >= no_limit ||
                !read_count(level + "/memory.usage_in_bytes", used))
                continue;
            (void)read_keyed(level + "/memory.stat", "total_inactive_file", inactive);
            least = std::min(least, room_of(limit, used, inactive));
        }
    }
    if (g.v2) {
        for (const std::string &level : path_up(g.v2_dir)) {
            uint64_t limit = no_limit, value, used, inactive = 0;
            for (const char *name : {"/memory.max", "/memory.high"})
                if (read_count(level + name, value))
                    limit = std::min(limit, value);
            if (limit >= no_limit || !read_count(level + "/memory.current", used))
                continue;
            (void)read_keyed(level + "/memory.stat", "inactive_file", inactive);
            least = std::min(least, room_of(limit, used, inactive));
        }
    }
    return least >= SIZE_MAX ? SIZE_MAX : (size_t)least;
}
