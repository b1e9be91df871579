#include "cgroup_limits.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// A limit at or above this is none: v1 shows "no limit" as the largest count of pages it
// holds (9223372036854771712 with 4 KiB pages), v2 as "max".
constexpr uint64_t no_limit = uint64_t{1} << 62;

// A mountinfo line holds two paths and the mount's options; a longer one is skipped.
constexpr size_t longest_line = size_t{2} * PATH_MAX;

struct Span {
    const char *data;
    size_t size;
};

bool equals(Span s, const char *word)
{
    size_t n = strlen(word);
    return s.size == n && memcmp(s.data, word, n) == 0;
}

// The part of `rest` before the next `sep`, or all of it; rest moves past it and `sep`.
Span take_field(Span &rest, char sep)
{
    const char *at = static_cast<const char *>(memchr(rest.data, sep, rest.size));
    size_t n = at ? (size_t)(at - rest.data) : rest.size;
    size_t skip = at ? n + 1 : n;
    Span field = {rest.data, n};
    rest = {rest.data + skip, rest.size - skip};
    return field;
}

bool has_word(Span list, const char *word)
{
    while (list.size > 0)
        if (equals(take_field(list, ','), word))
            return true;
    return false;
}

// A decimal count at the start of s (a file's first word); false for "max", "-1", "".
bool parse_count(Span s, uint64_t &value)
{
    size_t k = 0;
    value = 0;
    for (; k < s.size && s.data[k] >= '0' && s.data[k] <= '9'; k++) {
        if (value > (UINT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (uint64_t)(s.data[k] - '0');
    }
    return k > 0 && (k == s.size || s.data[k] == ' ' || s.data[k] == '\n');
}

// Calls take(line) for each line of the file at path, without its newline. False when
// the file cannot be opened or read to its end.
template <typename Take>
bool for_each_line(const char *path, Take take)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char line[longest_line];
    size_t length = 0;
    bool overlong = false;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (ssize_t k = 0; k < n; k++) {
            if (chunk[k] == '\n') {
                if (!overlong)
                    take(Span{line, length});
                length = 0;
                overlong = false;
            } else if (length < sizeof line) {
                line[length++] = chunk[k];
            } else {
                overlong = true;
            }
        }
    }
    if (n == 0 && length > 0 && !overlong)
        take(Span{line, length});
    close(fd);
    return n == 0;
}

// The first line of the file `name` in directory `dir`, into buf; false when it cannot
// be read.
bool read_first_line(const char *dir, const char *name, char (&buf)[64], Span &text)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path)
        return false;
    bool got = false;
    bool whole = for_each_line(path, [&](Span line) {
        if (got || line.size >= sizeof buf)
            return;
        memcpy(buf, line.data, line.size);
        text = {buf, line.size};
        got = true;
    });
    return whole && got;
}

bool read_count(const char *dir, const char *name, uint64_t &value)
{
    char buf[64];
    Span text;
    return read_first_line(dir, name, buf, text) && parse_count(text, value);
}

// The value of `key` in the file `name` of "key value" lines (memory.stat).
bool read_keyed(const char *dir, const char *name, const char *key, uint64_t &value)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path)
        return false;
    bool found = false;
    bool whole = for_each_line(path, [&](Span line) {
        if (!found && equals(take_field(line, ' '), key))
            found = parse_count(line, value);
    });
    return whole && found;
}

// mountinfo writes a space, tab, newline and backslash in a path as \ and three octal
// digits. False when the path does not fit out.
bool unescape(Span s, char (&out)[PATH_MAX])
{
    size_t n = 0;
    for (size_t k = 0; k < s.size; k++) {
        char c = s.data[k];
        if (c == '\\' && k + 3 < s.size) {
            int code = 0;
            bool octal = true;
            for (size_t d = 1; d <= 3; d++) {
                char digit = s.data[k + d];
                octal = octal && digit >= '0' && digit <= '7';
                code = code * 8 + (digit - '0');
            }
            if (octal) {
                c = (char)code;
                k += 3;
            }
        }
        if (n + 1 >= sizeof out)
            return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

// This process's group in one hierarchy, as /proc/self/cgroup names it, and then where
// it lies: the group's directory, and the length of the mount point at its start, where
// the walk up the path stops. Zero-initialised: nothing known.
struct Group {
    bool named;
    char path[PATH_MAX];
    bool found;
    char dir[PATH_MAX];
    size_t top;
};

struct Groups {
    Group cpu, memory, unified;  // v1's cpu and memory controllers, and v2
};

Groups groups;
pthread_once_t groups_found = PTHREAD_ONCE_INIT;

void name_group(Group &g, Span path)
{
    if (g.named || path.size >= sizeof g.path)
        return;
    memcpy(g.path, path.data, path.size);
    g.path[path.size] = '\0';
    g.named = true;
}

// "ID:CONTROLLERS:PATH"; the path may itself hold colons.
void take_cgroup_line(Span line)
{
    Span id = take_field(line, ':');
    Span controllers = take_field(line, ':');
    if (equals(id, "0") && controllers.size == 0) {
        name_group(groups.unified, line);
        return;
    }
    if (has_word(controllers, "cpu"))
        name_group(groups.cpu, line);
    if (has_word(controllers, "memory"))
        name_group(groups.memory, line);
}

// The group's directory under a mount of its hierarchy whose root (the part of the
// hierarchy it shows) and mount point are given; nothing when the mount shows another
// part.
void place_group(Group &g, Span root_field, Span point_field)
{
    char root[PATH_MAX];
    if (g.found || !g.named || !unescape(root_field, root) || !unescape(point_field, g.dir))
        return;
    size_t root_length = strlen(root);
    const char *below;  // the group's path under the mount's root
    if (strcmp(root, "/") == 0)
        below = g.path;
    else if (strncmp(g.path, root, root_length) == 0 &&
             (g.path[root_length] == '\0' || g.path[root_length] == '/'))
        below = g.path + root_length;
    else
        return;
    size_t below_length = strlen(below);
    while (below_length > 0 && below[below_length - 1] == '/')
        below_length--;
    g.top = strlen(g.dir);
    if (g.top + below_length >= sizeof g.dir)
        return;
    memcpy(g.dir + g.top, below, below_length);
    g.dir[g.top + below_length] = '\0';
    g.found = true;
}

// "ID PARENT DEVICE ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS"
void take_mount_line(Span line)
{
    Span fields[5];
    for (Span &f : fields)
        f = take_field(line, ' ');
    while (line.size > 0 && !equals(take_field(line, ' '), "-")) {
    }
    Span type = take_field(line, ' ');
    take_field(line, ' ');
    Span options = take_field(line, ' ');
    if (equals(type, "cgroup2"))
        place_group(groups.unified, fields[3], fields[4]);
    if (!equals(type, "cgroup"))
        return;
    if (has_word(options, "cpu"))
        place_group(groups.cpu, fields[3], fields[4]);
    if (has_word(options, "memory"))
        place_group(groups.memory, fields[3], fields[4]);
}

// Reads /proc/self/cgroup and /proc/self/mountinfo once a process: the kernel writes
// mountinfo afresh at each read, and that was most of what a look at the limits cost.
void find_groups()
{
    if (for_each_line("/proc/self/cgroup", take_cgroup_line))
        (void)for_each_line("/proc/self/mountinfo", take_mount_line);
}

const Groups &my_groups()
{
    pthread_once(&groups_found, find_groups);
    return groups;
}

// Calls visit(dir) for the group's directory and each one above it, to the mount point.
template <typename Visit>
void walk_up(const Group &g, Visit visit)
{
    if (!g.found)
        return;
    char level[PATH_MAX];
    size_t length = strlen(g.dir);
    memcpy(level, g.dir, length + 1);
    for (;;) {
        visit(level);
        if (length <= g.top)
            return;
        while (length > g.top && level[length - 1] != '/')
            length--;
        if (length > g.top)
            length--;  // the slash before the last name
        level[length] = '\0';
    }
}

// Processors a quota of `quota` per `period` lets run at once, rounded up (0: none).
uint64_t processors_of(uint64_t quota, uint64_t period)
{
    if (period == 0 || quota >= no_limit)
        return 0;
    uint64_t n = quota / period + (quota % period != 0);
    return n > 0 ? n : 1;
}

// The lesser of a and a quota's processors q, where 0 is none for either.
uint64_t least_set(uint64_t a, uint64_t q)
{
    return a == 0 || (q != 0 && q < a) ? q : a;
}

// The room a group leaves: its limit less what it holds but for its inactive file pages.
uint64_t room_of(uint64_t limit, uint64_t used, uint64_t inactive_file)
{
    used -= inactive_file < used ? inactive_file : used;
    return limit > used ? limit - used : 0;
}

}  // namespace

int quota_processors()
{
    const Groups &g = my_groups();
    uint64_t least = 0;
    walk_up(g.cpu, [&](const char *level) {
        uint64_t quota, period;
        if (read_count(level, "cpu.cfs_quota_us", quota) &&
            read_count(level, "cpu.cfs_period_us", period))
            least = least_set(least, processors_of(quota, period));
    });
    walk_up(g.unified, [&](const char *level) {
        // "QUOTA PERIOD", the quota "max" when there is none.
        char buf[64];
        Span text;
        uint64_t quota, period;
        if (!read_first_line(level, "cpu.max", buf, text) || !parse_count(text, quota))
            return;
        take_field(text, ' ');
        if (parse_count(text, period))
            least = least_set(least, processors_of(quota, period));
    });
    return least < INT_MAX ? (int)least : INT_MAX;
}

size_t memory_room()
{
    const Groups &g = my_groups();
    uint64_t least = UINT64_MAX;
    auto bind = [&](uint64_t room) { least = room < least ? room : least; };
    walk_up(g.memory, [&](const char *level) {
        uint64_t limit, used, inactive = 0;
        if (!read_count(level, "memory.limit_in_bytes", limit) || limit >= no_limit ||
            !read_count(level, "memory.usage_in_bytes", used))
            return;
        (void)read_keyed(level, "memory.stat", "total_inactive_file", inactive);
        bind(room_of(limit, used, inactive));
    });
    walk_up(g.unified, [&](const char *level) {
        uint64_t limit = no_limit, value, used, inactive = 0;
        const char *const limits[] = {"memory.max", "memory.high"};
        for (const char *name : limits)
            if (read_count(level, name, value) && value < limit)
                limit = value;
        if (limit >= no_limit || !read_count(level, "memory.current", used))
            return;
        (void)read_keyed(level, "memory.stat", "inactive_file", inactive);
        bind(room_of(limit, used, inactive));
    });
    return least >= SIZE_MAX ? SIZE_MAX : (size_t)least;
}
