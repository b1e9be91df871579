// The named output of rlepack F and rlexpand F.Z: a file that holds the whole result or
// does not exist. It is never the input itself, and it is removed again when the run
// fails or is interrupted. Programs that write to standard output never call these, so
// they keep every signal disposition they inherit.
#pragma once

enum class ExistingOutput { truncate, refuse };

// Opens path for writing as the lowest free descriptor (the caller has closed 1 for it),
// creating it with mode 0600 less the umask. An existing file is truncated, or, with
// `refuse`, makes the open fail with "open error" and stays exactly as it was. When path
// leads to the file open as descriptor 0, says so on standard error and ends with status
// 1, changing neither file. Returns the descriptor.
//
// From then on a regular file that was opened is removed by any end of the process
// before keep_output: err_sys, a return from main, exit. SIGINT, SIGTERM and SIGHUP
// remove it too, and the process then ends by that signal; a signal inherited as ignored
// stays ignored.
int open_output(const char *path, ExistingOutput existing);

// The run has succeeded: closes the output (a failure is "close error", and the file
// goes) and keeps it. Does nothing when no output was opened.
void keep_output();

// Async-signal-safe: removes this run's unfinished output (its temporary), if any.
void remove_unfinished_output();
