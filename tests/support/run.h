// Runs a built program as a child process, the way a user's shell would, and collects
// what it wrote, how it ended and its pid. Every black-box test goes through here.
// With TOOLS_TEST_EMULATOR set to a qemu-user command, each program of the build runs
// under it (tests/baseline_cpu/run.sh).
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct Invocation {
    std::vector<std::string> args;  // argv; args[0] names the program unless `program` is set
    std::string program;            // path to exec; default: tool(args[0])
    std::string input;              // bytes written to standard input through a pipe
    std::string stdin_path;         // when set, standard input is this file instead of the pipe
    std::string stdout_path;        // when set, standard output is this file (opened write-only)
    std::string cwd;                // working directory; default: the test's own
    std::optional<std::vector<std::string>> env;  // whole environment; default: inherited
    std::vector<std::string> extra_env;           // "NAME=value" entries added to it
    std::vector<int> closed;                      // of 0, 1, 2: closed when the program starts
    int timeout_seconds = 120;                    // then the child is killed and timed_out set
    // When set, the largest file the program may write (RLIMIT_FSIZE), with SIGXFSZ
    // ignored, so that a write beyond it fails with EFBIG instead of killing the program.
    std::optional<unsigned long> file_size_limit;
    // When set, the most address space the program may have (RLIMIT_AS), in bytes.
    std::optional<unsigned long> address_space_limit;
    // When set, the user id the program runs as, with group id `as_group` and no
    // supplementary groups (the test must be root to give them).
    std::optional<uid_t> as_user;
    gid_t as_group = 0;
};

struct Result {
    std::string out, err;
    bool exited = false;  // ended by exit; otherwise by the signal below
    int status = -1;      // exit status when exited
    int signal = 0;       // terminating signal when not exited
    pid_t pid = -1;
    bool timed_out = false;
};

// Full path of a program in the build's bin directory.
std::string tool(const std::string &name);

Result run(const Invocation &how);

// Lower-level: starts the child and hands back the parent's ends of its pipes
// (-1 for a stream that is a file or closed), for tests that feed input piece by piece.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};
Child spawn(const Invocation &how);
// Reaps the child; fills exited/status/signal/pid of a Result.
Result reap(pid_t pid);

// Environment entries that preload the test library `name` (built by add_preload) into
// a program, with what a sanitized build needs to accept a library loaded before it.
std::vector<std::string> preload_env(const std::string &name);

// Reading a child's pipe (from spawn). read_some: until n bytes have arrived, the stream
// ends, or ms milliseconds pass with nothing arriving. read_for: whatever arrives within
// ms milliseconds, or everything up to the end when ms < 0.
std::string read_some(int fd, size_t n, int ms = 10000);
std::string read_for(int fd, int ms);

// Whether the programs of this build carry AddressSanitizer or ThreadSanitizer (the tests
// are built as they are), whose runtimes reserve terabytes of address space.
bool sanitized_build();

// Small helpers for the tests.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
// A fresh empty directory under $TMPDIR (or /tmp), removed with all it holds when the
// test process that made it ends.
std::string make_temp_dir();
