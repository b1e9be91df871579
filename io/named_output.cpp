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
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the removal needs, prepared before the temporary exists, so that a signal handler
// only reads it: the directory, held open so that a later change of the working
// directory or a rename of a parent changes nothing, and the names within it.
int dir_fd = -1;
char temp_name[NAME_MAX + 1];
char final_name[NAME_MAX + 1];
volatile sig_atomic_t armed = 0;

ExistingOutput existing_rule = ExistingOutput::replace;
int output_fd = -1;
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

// What stands under the output's name before the run decides whether it may start.
void check_existing(const char *path, ExistingOutput existing)
{
    struct stat old;
    if (lstat(path, &old) == -1) {
        if (errno != ENOENT)
            err_sys("open error");
        return;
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
    if (stat(path, &target) == 0 && fstat(0, &in) == 0 && same_file(target, in)) {
        std::string message = std::string("Fitxer ") + path + " es el mateix que l'entrada\n";
        Write(2, message.data(), message.size());
        exit(1);
    }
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

    std::string dir = slash ? std::string(path, slash == path ? 1 : (size_t)(slash - path)) : ".";
#ifdef O_PATH
    int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission
#else
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int fd = Open(dir.c_str(), flags);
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

// Creates the temporary, never through a link nor over anything that exists.
int create_temp(const char *writer)
{
    for (int tries = 0;; ++tries) {
        make_temp_name(writer);
        int fd = openat(dir_fd, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd != -1)
            return fd;
        if (errno != EEXIST || tries == 100)
            err_sys("open error");
    }
}

// Puts the closed temporary in place without replacing anything: renameat2 where the
// filesystem has RENAME_NOREPLACE, else a second link and the removal of the first.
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
    if (linkat(dir_fd, temp_name, dir_fd, final_name, 0) == -1)
        err_sys(errno == EEXIST ? "open error" : "link error");
    remove_unfinished_output();
}

// The mode the new file takes: that of the file it replaces when that was a regular
// file of the runner's own, as truncating it would have kept; else the new file's own.
mode_t replacement_mode()
{
    struct stat old;
    if (fstatat(dir_fd, final_name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        old.st_uid == geteuid())
        return old.st_mode & 0777;
    return created_mode;
}

}  // namespace

void open_output(int fd, const char *path, ExistingOutput existing, const char *writer)
{
    existing_rule = existing;
    mode_t mask = umask(0);
    umask(mask);
    created_mode = 0600 & ~mask;

    check_existing(path, existing);
    open_directory(path);
    clean_up_at_every_end(discard_output);

    // Held back from the creation of the temporary until its removal is armed, so that
    // no interruption in between can leave it behind.
    sigset_t old_mask = hold_cleanup_signals();
    int got = create_temp(writer);
    armed = 1;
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
    if (existing_rule == ExistingOutput::replace) {
        mode_t mode = replacement_mode();
        if (mode != created_mode && fchmod(output_fd, mode) == -1)
            err_sys("fchmod error");
    }
    Close(output_fd);
    output_fd = -1;

    sigset_t old_mask = hold_cleanup_signals();
    if (existing_rule == ExistingOutput::replace) {
        if (renameat(dir_fd, temp_name, dir_fd, final_name) == -1)
            err_sys("rename error");
        armed = 0;
    } else {
        put_in_place_new();
    }
    release_cleanup_signals(old_mask);
    discard_output();
}
