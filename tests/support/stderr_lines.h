// The two lines the support library writes to standard error, for every test that reads
// them: the red fatal-error line of err_sys and the blue trace line of _debug.
//
//   \033[01;31m[pid=%5d]:message:[errno=N, text]\033[00m\n
//   \033[01;34m[pid=%5d]:[file:line]:message\033[00m\n
#pragma once

#include "run.h"

#include <optional>
#include <string>
#include <sys/types.h>

inline constexpr char fatal_colour[] = "\033[01;31m";  // bold red
inline constexpr char trace_colour[] = "\033[01;34m";  // bold blue
inline constexpr char colour_reset[] = "\033[00m";

// The lines, newline included, exactly as a process with this pid writes them.
std::string fatal_line(pid_t pid, const std::string &message, int err);
std::string trace_line(pid_t pid, const std::string &file, int line, const std::string &message);

// One line read back, with or without its newline; nullopt when it is not such a line.
struct FatalLine {
    int pid = 0;
    std::string message;
    int err = 0;
    std::string text;  // strerror's text as written
};
std::optional<FatalLine> parse_fatal(const std::string &line);

struct Trace {
    int pid = 0;       // the writer's pid
    std::string file;  // the source file named in the line
    int line = 0;
    std::string message;
};
std::optional<Trace> parse_trace(const std::string &line);

// A run that failed in a system call: its whole standard error is the one fatal-error line
// for message and err, written by the program itself, and it exited with status 1.
// `what` names the case in failure messages.
void expect_fatal(const Result &r, const std::string &message, int err, const std::string &what);

// A row of a table of runs that must fail so: a name for the messages, how to run the
// program, and the system call's message and errno (no message: the run must succeed).
struct FatalCase {
    const char *name;
    Invocation how;
    const char *message;
    int err;
};
