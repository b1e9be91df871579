// The named output of rlepack F and rlexpand F.Z: a file that appears under its name only
// whole. The run writes into a temporary file beside it, ".NAME.WRITER-XXXXXX", and puts
// that in place once the run has succeeded and the file is closed. Until then the name
// keeps whatever it held; a failed or interrupted run removes its temporary, and only a
// SIGKILL or a crash can leave one behind. Programs that write to standard output never
// call these, so they keep every signal disposition they inherit.
#pragma once

enum class ExistingOutput {
    // rlepack: an existing regular file or symbolic link of that name is replaced by the
    // rename, never written through; a directory, FIFO, device or socket ends the run
    // with "open error" (EISDIR, EEXIST) before anything is read. A name that leads to
    // the file open as descriptor 0 is refused with a message and status 1.
    replace,
    // rlexpand: anything of that name, at the start or appearing during the run, ends it
    // with "open error" (EEXIST) and is left untouched.
    refuse,
};

// Makes descriptor fd, which the caller has closed for it, a new temporary file in the
// directory of path, created with mode 0600 less the umask, its name made of path's last
// component and `writer`. From then on any end of the process before keep_output removes
// the temporary: err_sys, a return from main, exit, and SIGINT, SIGTERM, SIGHUP and
// SIGXFSZ, which then end the process by that signal (one inherited as ignored stays
// ignored).
void open_output(int fd, const char *path, ExistingOutput existing, const char *writer);

// The run has succeeded: gives the output its mode, closes it ("close error") and puts it
// in place under its name ("rename error"; for `refuse` a name that appeared meanwhile is
// "open error", EEXIST). Any failure removes the temporary. Does nothing when no output
// was opened.
void keep_output();
