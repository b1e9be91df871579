/*
 * Builds the coloured diagnostic lines, each tagged with the process id. One format string serves
 * both the fatal line printed just before exit and the one stored in a buffer for later.
 */
#include "debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
const char trace_colour[] = "\033[01;34m";
const char error_colour[] = "\033[01;31m";
const char reset[] = "\033[00m";
const char fatal_format[] = "%s[pid=%5d]:%s:[errno=%d, %s]%s\n";
}  // namespace

void _debug(const char *file, int line, const char *format, ...)
{
    char message[200];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // One call per line, so lines of concurrent processes never mix within a line.
    fprintf(stderr, "%s[pid=%5d]:[%s:%d]:%s%s\n", trace_colour, (int)getpid(), file, line, message,
            reset);
}

void err_sys_status(const char *msg, int status)
{
    // Copied before any other call, since strerror, getpid or fprintf could change errno.
    int saved = errno;
    const char *text = strerror(saved);
    fprintf(stderr, fatal_format, error_colour, (int)getpid(), msg, saved, text, reset);
    exit(status);
}

void err_sys(const char *msg)
{
    err_sys_status(msg, 1);
}

size_t format_fatal_line(char *buf, size_t cap, const char *msg, int err)
{
    int n = snprintf(buf, cap, fatal_format, error_colour, (int)getpid(), msg, err, strerror(err),
                     reset);
    if (n < 0)
        return 0;
    // snprintf returns the uncut length: with cap 200, a 250-character line gives 199, the
    // characters really stored before the terminator.
    return (size_t)n < cap ? (size_t)n : cap - 1;
}
