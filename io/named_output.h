// The named output of rlepack F and rlexpand F.Z: a file that appears under its name only
// whole, and only once its bytes are on the disk. The run writes into a file with no name
// in the output's directory (O_TMPFILE), which a SIGKILL or a crash leaves nothing of;
// where the filesystem cannot make one, into a temporary file beside it,
// ".NAME.WRITER-XXXXXX". Once the run has succeeded the file is synced and put in place,
// and the directory synced. Until then the name keeps whatever it held; a failed or
// interrupted run removes its temporary, and only a SIGKILL or a crash can leave a named
// one behind. Programs that write to standard output never call these, so they keep
// every signal disposition they inherit.
#pragma once

#include <cstddef>

enum class ExistingOutput {
    // rlepack: an existing regular file or symbolic link of that name is replaced by the
    // rename, never written through; a directory, FIFO, device or socket ends the run
    // with "open error" (EISDIR, EEXIST) before anything is read, and so does a regular
    // file the runner may not write (EACCES), and a file of another user's in a sticky
    // directory, with "rename error" (EPERM). A name that leads to the file open as
    // descriptor 0 is refused with a message and status 1.
    replace,
    // rlexpand: anything of that name, at the start or appearing during the run, ends it
    // with "open error" (EEXIST) and is left untouched.
    refuse,
};

// Makes descriptor fd, which the caller has closed for it, a new file in the directory
// of path, created with mode 0600 less the umask: unnamed, or a temporary whose name is
// made of path's last component and `writer`. From then on any end of the process before
// keep_output removes the temporary: err_sys, a return from main, exit, and every signal
// whose default ends the process, which then ends it by that signal (see cleanup.h).
void open_output(int fd, const char *path, ExistingOutput existing, const char *writer);

// The run has succeeded: gives the output its mode and group, syncs its bytes
// ("fdatasync error"), puts it in place under its name ("link error", "rename error";
// for `refuse` a name that appeared meanwhile is "open error", EEXIST), closes it ("close
// error") and syncs the directory ("fsync error"). A failure before the name is given
// removes the temporary. Does nothing when no output was opened.
void keep_output();

// The names of a run's files, in memory from malloc that the caller may free, for names
// of any length: name with suffix after it ("F" and ".Z" make "F.Z"), and the first
// `length` characters of name ("F" of "F.Z"). Out of memory ends the process with
// "malloc error".
char *name_with_suffix(const char *name, const char *suffix);
char *name_prefix(const char *name, size_t length);

// Writes "Fitxer NAME WHY" and a newline on standard error in one write, and ends the
// process with status 1: a file the run refuses, as "no te extensio .Z".
[[noreturn]] void refuse_file(const char *name, const char *why);
