#include "named_output.h"

#include "cleanup.h"
#include "debug.h"
#include "file_identity.h"
#include "wrappers.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What the removal needs, prepared before the temporary exists, so that a signal handler
// only reads it: the directory, held open so that a later change of the working
// directory or a rename of a parent changes nothing, and the names within it.
int dir_fd = -1;
bool dir_readable = false;  // open for reading, so that it can be synced
char temp_name[NAME_MAX + 1];
char final_name[NAME_MAX + 1];
volatile sig_atomic_t armed = 0;  // temp_name names this run's unfinished output

ExistingOutput existing_rule = ExistingOutput::replace;
const char *writer_name = "";
int output_fd = -1;
bool unnamed = false;  // the output has no name yet (O_TMPFILE)
mode_t created_mode = 0600;

// Async-signal-safe: removes this run's unfinished output (its temporary), if any.
void remove_unfinished_output()
{
    if (armed) {
        unlinkat(dir_fd, temp_name, 0);
        armed = 0;
    }
}

// At any end of the run before keep_output: the temporary goes, and so does the
// directory's descriptor, so that no descriptor the run opened outlives it.
void discard_output()
{
    remove_unfinished_output();
    if (dir_fd != -1) {
        close(dir_fd);
        dir_fd = -1;
    }
}

[[noreturn]] void fail_with(int err, const char *msg)
{
    errno = err;
    err_sys(msg);
}

// The parts end to end, in memory from malloc.
char *joined(std::initializer_list<const char *> parts)
{
    size_t size = 1;
    for (const char *part : parts)
        size += strlen(part);
    char *s = static_cast<char *>(malloc(size));
    if (s == nullptr)
        err_sys("malloc error");
    char *end = s;
    for (const char *part : parts)
        end = stpcpy(end, part);
    return s;
}

// Whether the runner may remove or rename others' files in a sticky directory.
bool has_fowner_capability()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return geteuid() == 0;
    return (data[CAP_FOWNER / 32].effective >> (CAP_FOWNER % 32)) & 1;
}

// What stands under the output's name before the run decides whether it may start.
// Returns whether something does, with its lstat in `old`.
bool check_existing(const char *path, ExistingOutput existing, struct stat &old)
{
    if (lstat(path, &old) == -1) {
        if (errno != ENOENT)
            err_sys("open error");
        return false;
    }
    if (existing == ExistingOutput::refuse)
        fail_with(EEXIST, "open error");
    // Never opened: a FIFO would block the open, a device would be written to.
    if (S_ISDIR(old.st_mode))
        fail_with(EISDIR, "open error");
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode))
        fail_with(EEXIST, "open error");
    // The name reaches the input itself, by a hard link or through symbolic links:
    // replacing it would be harmless, but the user meant something else.
    struct stat target, in;
    if (stat(path, &target) == 0 && fstat(0, &in) == 0 && same_file(target, in))
        refuse_file(path, "es el mateix que l'entrada");
    // Replacing a file must not do what writing into it could not: a file the runner may
    // not write is refused as opening it for writing would be.
    if (S_ISREG(old.st_mode) && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == -1)
        err_sys("open error");
    return true;
}

// A sticky directory lets only a file's owner (or the directory's, or a process with
// CAP_FOWNER) replace it: refused now, with the rename's own error, not after packing.
void check_replaceable(const struct stat &old)
{
    struct stat dir;
    if (fstat(dir_fd, &dir) == -1)
        err_sys("fstat error");
    uid_t me = geteuid();
    if ((dir.st_mode & S_ISVTX) && old.st_uid != me && dir.st_uid != me && !has_fowner_capability())
        fail_with(EPERM, "rename error");
}

// Opens the directory that holds path's last component, above the standard descriptors
// so that it never takes the place meant for the output, and copies that component.
void open_directory(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if (*base == '\0')
        fail_with(ENOENT, "open error");  // the empty name
    if (strlen(base) > NAME_MAX)
        fail_with(ENAMETOOLONG, "open error");
    strcpy(final_name, base);

    char *dir = slash ? name_prefix(path, slash == path ? 1 : (size_t)(slash - path)) : nullptr;
    const char *dir_path = dir ? dir : ".";
    // Read access lets the directory be synced once the output has its name; without
    // it, O_PATH still serves to create and rename within it.
    int fd = open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir_readable = fd != -1;
#ifdef O_PATH
    if (fd == -1 && errno == EACCES)
        fd = open(dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    int open_errno = errno;
    free(dir);
    if (fd == -1)
        fail_with(open_errno, "open error");
    if (fd <= 2) {
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (high == -1)
            err_sys("fcntl error");
        Close(fd);
        fd = high;
    }
    dir_fd = fd;
}

// ".NAME.WRITER-" and six characters drawn at random; NAME is cut so that the whole
// stays within one file name.
void make_temp_name(const char *writer)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char draw[6];
    if (getrandom(draw, sizeof draw, GRND_NONBLOCK) != (ssize_t)sizeof draw) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long mix = (unsigned long)now.tv_nsec * 2654435761UL ^ (unsigned long)getpid();
        for (unsigned char &c : draw) {
            c = (unsigned char)mix;
            mix = mix * 6364136223846793005UL + 1442695040888963407UL;
        }
    }
    char unique[sizeof draw + 1];
    for (size_t i = 0; i < sizeof draw; ++i)
        unique[i] = alphabet[draw[i] % (sizeof alphabet - 1)];
    unique[sizeof draw] = '\0';
    // All but NAME: the two dots, WRITER, the dash and the drawn characters.
    int room = NAME_MAX - (2 + (int)strlen(writer) + 1 + (int)sizeof draw);
    snprintf(temp_name, sizeof temp_name, ".%.*s.%s-%s", room, final_name, writer, unique);
}

// How many drawn names are tried before a temporary name is given up: with six characters
// drawn from 62, a clash is one in tens of billions, so a run of them means someone is
// making these names on purpose.
constexpr int temp_name_tries = 100;

// Creates the temporary, never through a link nor over anything that exists.
int create_temp()
{
    for (int tries = 0;; ++tries) {
        make_temp_name(writer_name);
        int fd = openat(dir_fd, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd != -1)
            return fd;
        if (errno != EEXIST || tries == temp_name_tries)
            err_sys("open error");
    }
}

// "/proc/self/fd/" and the digits of any int.
struct ProcPath {
    char text[32];
};

ProcPath proc_path(int fd)
{
    ProcPath path;
    snprintf(path.text, sizeof path.text, "/proc/self/fd/%d", fd);
    return path;
}

// A file with no name in the output's directory, which nothing has to remove: a SIGKILL
// or a crash before it is named leaves nothing. -1 where the filesystem cannot make one
// (the named temporary is made instead), or where it could not be named later: without
// CAP_DAC_READ_SEARCH, naming goes through /proc/self/fd.
int create_unnamed()
{
#ifdef O_TMPFILE
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY, 0600);
    if (fd == -1)
        return -1;
    ProcPath path = proc_path(fd);
    struct stat by_path, by_fd;
    if (stat(path.text, &by_path) == 0 && fstat(fd, &by_fd) == 0 && same_file(by_path, by_fd))
        return fd;
    close(fd);
#endif
    return -1;
}

// Gives the unnamed output the name `name` in the directory; refuses an existing one.
int link_unnamed(const char *name)
{
#ifdef AT_EMPTY_PATH
    if (linkat(output_fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM)  // ENOENT: not allowed without the capability
        return -1;
#endif
    return linkat(AT_FDCWD, proc_path(output_fd).text, dir_fd, name, AT_SYMLINK_FOLLOW);
}

// Puts the closed temporary in place under a name that nothing holds: renameat2 where
// the filesystem has RENAME_NOREPLACE, else a second link and the removal of the first,
// else (no hard links either) the name claimed by an exclusive create and the temporary
// renamed over that placeholder. A SIGKILL between the claim and the rename leaves the
// placeholder, empty, beside the whole temporary: the claim comes last, once the
// temporary is synced and closed and the other ways have been refused, and is one call
// (mknodat makes the file without opening it, so no close stands in between).
void put_in_place_new()
{
#ifdef RENAME_NOREPLACE
    if (renameat2(dir_fd, temp_name, dir_fd, final_name, RENAME_NOREPLACE) == 0) {
        armed = 0;
        return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        err_sys(errno == EEXIST ? "open error" : "rename error");
#endif
    if (linkat(dir_fd, temp_name, dir_fd, final_name, 0) == 0) {
        remove_unfinished_output();
        return;
    }
    if (errno != EPERM && errno != EOPNOTSUPP)
        err_sys(errno == EEXIST ? "open error" : "link error");
    // Never through a link: an existing name of any kind, a dangling link too, is EEXIST.
    if (mknodat(dir_fd, final_name, S_IFREG | 0600, 0) == -1)
        err_sys("open error");
    if (renameat(dir_fd, temp_name, dir_fd, final_name) == -1) {
        int err = errno;
        unlinkat(dir_fd, final_name, 0);  // the placeholder, made just now
        fail_with(err, "rename error");
    }
    armed = 0;
}

// Names the unnamed output. rlexpand links it straight to its name, which refuses a
// name that appeared meanwhile; rlepack links it to a temporary name and renames that
// over F.Z at once, so that only a SIGKILL between the two calls leaves that name.
void name_unnamed()
{
    if (existing_rule == ExistingOutput::refuse) {
        if (link_unnamed(final_name) == -1)
            err_sys(errno == EEXIST ? "open error" : "link error");
        unnamed = false;
        return;
    }
    sigset_t old_mask = hold_cleanup_signals();
    for (int tries = 0;; ++tries) {
        make_temp_name(writer_name);
        if (link_unnamed(temp_name) == 0)
            break;
        if (errno != EEXIST || tries == temp_name_tries)
            err_sys("link error");
    }
    armed = 1;
    unnamed = false;
    if (renameat(dir_fd, temp_name, dir_fd, final_name) == -1)
        err_sys("rename error");
    armed = 0;
    release_cleanup_signals(old_mask);
}

// The new F.Z takes the mode of the file it replaces when that was a regular file of the
// runner's own, as truncating it would have kept, and its group where the runner may
// give it; else the new file's own mode. A group that cannot be kept takes with it
// every bit that the group and the others did not both have, so that neither the old
// group's members nor the runner's own group gain any access.
void give_replacement_owner_and_mode()
{
    struct stat old, now;
    mode_t mode = created_mode;
    if (fstatat(dir_fd, final_name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        old.st_uid == geteuid()) {
        mode = old.st_mode & 0777;
        if (fstat(output_fd, &now) == -1)
            err_sys("fstat error");
        if (now.st_gid != old.st_gid && fchown(output_fd, (uid_t)-1, old.st_gid) == -1) {
            if (errno != EPERM && errno != EINVAL)
                err_sys("fchown error");
            mode_t shared = (mode >> 3) & mode & 07;  // in both the group's and the others'
            mode = (mode & 0700) | shared << 3 | shared;
        }
    }
    if (mode != created_mode && fchmod(output_fd, mode) == -1)
        err_sys("fchmod error");
}

// Once the output has its name, the directory's entry goes to the disk too. A directory
// the runner may not read, or a filesystem that cannot sync one, leaves that to the
// system.
void sync_directory()
{
    if (dir_readable && fsync(dir_fd) == -1 && errno != EINVAL && errno != EROFS)
        err_sys("fsync error");
}

}  // namespace

void open_output(int fd, const char *path, ExistingOutput existing, const char *writer)
{
    existing_rule = existing;
    writer_name = writer;
    mode_t mask = umask(0);
    umask(mask);
    created_mode = 0600 & ~mask;

    struct stat old;
    bool replacing = check_existing(path, existing, old);
    open_directory(path);
    if (replacing)
        check_replaceable(old);
    clean_up_at_every_end(discard_output);

    // Held back from the creation of a named temporary until its removal is armed, so
    // that no interruption in between can leave it behind.
    sigset_t old_mask = hold_cleanup_signals();
    int got = create_unnamed();
    unnamed = got != -1;
    if (!unnamed) {
        got = create_temp();
        armed = 1;
    }
    if (got != fd) {
        // The caller closed fd for this file; it is not left to the lowest-free rule.
        if (dup2(got, fd) == -1)
            err_sys("dup2 error");
        Close(got);
    }
    output_fd = fd;
    release_cleanup_signals(old_mask);
}

void keep_output()
{
    if (output_fd == -1)
        return;
    if (existing_rule == ExistingOutput::replace)
        give_replacement_owner_and_mode();
    // The bytes reach the disk before the name does, so that a crash of the machine
    // leaves the old name or the whole new file under it, never an empty or short one.
    // EINVAL: a filesystem with nothing to sync.
    if (fdatasync(output_fd) == -1 && errno != EINVAL)
        err_sys("fdatasync error");
    if (unnamed)
        name_unnamed();
    // The bytes are on the disk already, so a failing close cannot have lost any; an
    // output named already stays, a named temporary goes.
    Close(output_fd);
    output_fd = -1;

    sigset_t old_mask = hold_cleanup_signals();
    if (armed && existing_rule == ExistingOutput::replace) {
        if (renameat(dir_fd, temp_name, dir_fd, final_name) == -1)
            err_sys("rename error");
        armed = 0;
    } else if (armed) {
        put_in_place_new();
    }
    release_cleanup_signals(old_mask);
    sync_directory();
    discard_output();
}

char *name_with_suffix(const char *name, const char *suffix)
{
    return joined({name, suffix});
}

char *name_prefix(const char *name, size_t length)
{
    char *s = strndup(name, length);
    if (s == nullptr)
        err_sys("malloc error");
    return s;
}

void refuse_file(const char *name, const char *why)
{
    char *line = joined({"Fitxer ", name, " ", why, "\n"});
    Write(2, line, strlen(line));
    free(line);
    exit(1);
}
