// Diagnostics on standard error: the blue trace line and the red fatal-error line.
#pragma once

#include <cstddef>

// Writes "[pid=%5d]:[file:line]:message" in bold blue; the message is cut at 199 characters.
void _debug(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes "[pid=%5d]:msg:[errno=N, text]" in bold red, with the errno current at entry,
// and ends the process with status 1 through exit(), so stdio buffers are flushed and
// exit handlers run (among them the removal of an unfinished named output).
[[noreturn]] void err_sys(const char *msg);

// Formats the fatal-error line that err_sys would write for msg and the errno value err
// into buf (cap bytes), for a caller that must write it later without formatting, as a
// signal handler must; returns its length, cut to cap - 1.
size_t format_fatal_line(char *buf, size_t cap, const char *msg, int err);

// As err_sys, but ends with the given status (a child whose exec failed uses 127).
[[noreturn]] void err_sys_status(const char *msg, int status);

// Traces from the call site: the bare source file name, not the path the build passed.
#define TRACE(...) _debug(__FILE_NAME__, __LINE__, __VA_ARGS__)
