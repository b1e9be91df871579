/*
 * Starts programs with fork and execve, exchanges data with them through pipes, and turns their
 * wait status into a Result. spawn prepares arguments, environment and pipes before the fork; the
 * child then places its descriptors, applies limits and identity, and execs. run joins spawn and
 * reap with one poll loop that feeds input and drains both outputs until the pipes close or the
 * deadline passes. A direct caller of spawn owns the returned descriptors and must reap the pid.
 * Temporary directories go into a process-wide list that an exit handler empties from disk.
 */
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#ifndef TOOLS_BIN_DIR
#error "TOOLS_BIN_DIR must name the directory of the built programs"
#endif

std::string tool(const std::string &name)
{
    return std::string(TOOLS_BIN_DIR) + "/" + name;
}

std::vector<std::string> preload_env(const std::string &name)
{
    // Options already set are kept in front, because spawn lets this entry replace the inherited
    // one.
    const char *asan = getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + std::string(TOOLS_PRELOAD_DIR) + "/lib" + name + ".so",
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
}

namespace {

[[noreturn]] void child_fail(const char *what)
{
    // Only async-signal-safe calls here: this runs between fork and exec.
    const char prefix[] = "test harness: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, what, strlen(what));
    (void)!write(2, "\n", 1);
    // _exit skips the exit handlers and stdio buffers copied from the test, which sees status 250.
    _exit(250);
}

bool wanted_closed(const Invocation &how, int fd)
{
    for (int c : how.closed)
        if (c == fd)
            return true;
    return false;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The words of TOOLS_TEST_EMULATOR, split at spaces: a qemu-user command (its full path
// first, such as "/usr/bin/qemu-x86_64 -cpu Conroe") that runs each program the build
// made, so that the suite can check the programs on an older processor. Empty when unset.
std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
    const char *e = getenv("TOOLS_TEST_EMULATOR");
    std::string w;
    // The loop has no condition so that the terminating zero also passes through the body and ends
    // the last word. Doubled spaces add no empty word.
    for (const char *c = e ? e : "";; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
            if (*c == '\0')
                break;
        } else {
            w += *c;
        }
    }
    return words;
}

bool built_here(const std::string &path)
{
    // The slash keeps a sibling such as "/x/bin2/t" from matching a build directory "/x/bin".
    return path.starts_with(std::string(TOOLS_BIN_DIR) + "/");
}

}  // namespace

Child spawn(const Invocation &how)
{
    std::string path = how.program.empty() ? tool(how.args.at(0)) : how.program;

    std::vector<std::string> env_strings;
    if (how.env)
        env_strings = *how.env;
    else
        for (char **e = environ; *e; ++e)
            env_strings.push_back(*e);
    // An added entry replaces an inherited one of the same name.
    for (const std::string &e : how.extra_env) {
        // The '=' stays in name, so adding "PATH=x" leaves "PATH_INFO=y" alone.
        std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string &old) { return old.starts_with(name); });
        env_strings.push_back(e);
    }

    std::vector<std::string> args = how.args;
    std::vector<std::string> emulator =
        built_here(path) ? emulator_words() : std::vector<std::string>{};
    if (!emulator.empty()) {
        // The emulator's words, a library to preload handed to the program (qemu's -E)
        // rather than loaded into qemu itself, the program's argv[0], then the program.
        std::vector<std::string> emulated = emulator;
        for (const std::string &e : env_strings)
            if (e.starts_with("LD_PRELOAD="))
                emulated.insert(emulated.end(), {"-E", e});
        std::erase_if(env_strings,
                      [](const std::string &e) { return e.starts_with("LD_PRELOAD="); });
        emulated.insert(emulated.end(), {"-0", args.at(0), path});
        emulated.insert(emulated.end(), args.begin() + 1, args.end());
        args = emulated;
        path = emulator[0];
    }
    // These pointers, and those in envp, point into args and env_strings, which must stay
    // unchanged until execve.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<char *> envp;
    for (const std::string &e : env_strings)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    bool pipe_in = how.stdin_path.empty() && !wanted_closed(how, 0);
    bool pipe_out = how.stdout_path.empty() && !wanted_closed(how, 1);
    bool pipe_err = !wanted_closed(how, 2);
    // Close-on-exec keeps stray pipe ends out of the program: if it held the write end of its own
    // standard input, it would never see end of file. The copies dup2 makes on 0..2 lack the flag
    // and survive.
    if ((pipe_in && pipe2(in, O_CLOEXEC)) || (pipe_out && pipe2(out, O_CLOEXEC)) ||
        (pipe_err && pipe2(err, O_CLOEXEC))) {
        perror("pipe");
        abort();
    }

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        abort();
    }
    if (pid == 0) {
        // An ignored signal stays ignored across execve, and run ignores SIGPIPE in the test, so
        // the default is put back here.
        signal(SIGPIPE, SIG_DFL);
        // Move the pipe ends out of the way of 0..2 before placing them.
        int src[3] = {in[0], out[1], err[1]};
        // If err[1] were 1, placing standard output would overwrite it before its turn. A source
        // already at its target would also keep close-on-exec, since dup2 onto itself changes
        // nothing.
        for (int &fd : src)
            if (fd >= 0 && fd <= 2) {
                int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (moved < 0)
                    child_fail("dup");
                fd = moved;
            }
        if (!how.stdin_path.empty()) {
            int fd = open(how.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                child_fail("open stdin_path");
            src[0] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        if (!how.stdout_path.empty()) {
            // Without O_TRUNC, an existing file keeps its bytes until the program writes over
            // them.
            int fd = open(how.stdout_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                child_fail("open stdout_path");
            src[1] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (wanted_closed(how, fd)) {
                close(fd);
            } else if (src[fd] >= 0 && dup2(src[fd], fd) < 0) {
                child_fail("dup2");
            }
        }
        // Comes after the opens, so relative stdin_path and stdout_path start from the test's
        // directory, while a relative program path starts from cwd.
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
            child_fail("chdir");
        if (how.file_size_limit) {
            rlimit lim{*how.file_size_limit, *how.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                child_fail("setrlimit");
            signal(SIGXFSZ, SIG_IGN);
        }
        if (how.address_space_limit) {
            rlimit lim{*how.address_space_limit, *how.address_space_limit};
            if (setrlimit(RLIMIT_AS, &lim) != 0)
                child_fail("setrlimit");
        }
        // The user id goes last: once root is given up, the groups can no longer be changed.
        if (how.as_user &&
            (setgroups(0, nullptr) != 0 || setgid(how.as_group) != 0 || setuid(*how.as_user) != 0))
            child_fail("setuid");
        execve(path.c_str(), argv.data(), envp.data());
        child_fail("execve");
    }

    Child c;
    c.pid = pid;
    // The parent drops the child's ends; while it held out[1] or err[1], reading the other end
    // would never reach end of file.
    if (pipe_in) {
        close(in[0]);
        c.in = in[1];
    }
    if (pipe_out) {
        close(out[1]);
        c.out = out[0];
    }
    if (pipe_err) {
        close(err[1]);
        c.err = err[0];
    }
    return c;
}

// Blocks until the child ends, starting again when a signal interrupts the wait. An exit with 3
// gives exited true, status 3, signal 0; a kill gives status -1 and the signal's number.
Result reap(pid_t pid)
{
    Result r;
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    r.pid = pid;
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
}

Result run(const Invocation &how)
{
    // A program that dies early must not take the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    Child c = spawn(how);
    // A blocking write of a large input could wait on a full pipe while the child waits for its
    // own output to be read.
    if (c.in >= 0)
        set_nonblocking(c.in);
    size_t fed = 0;
    if (c.in >= 0 && how.input.empty()) {
        close(c.in);
        c.in = -1;
    }
    std::string out, err;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(how.timeout_seconds);
    bool timed_out = false;
    // A descriptor of -1 marks a finished stream. The child's end is noticed only through its
    // pipes, so a descendant holding one open keeps the loop going until the deadline.
    while (c.in >= 0 || c.out >= 0 || c.err >= 0) {
        pollfd fds[3];
        int n = 0;
        if (c.in >= 0)
            fds[n++] = {c.in, POLLOUT, 0};
        if (c.out >= 0)
            fds[n++] = {c.out, POLLIN, 0};
        if (c.err >= 0)
            fds[n++] = {c.err, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // Output collected so far is kept, and reap below then collects the killed child.
        if (left <= 0) {
            timed_out = true;
            kill(c.pid, SIGKILL);
            break;
        }
        // After an interrupted poll the revents are still 0, so the round handles nothing and the
        // time left is worked out anew.
        if (poll(fds, n, (int)left) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == c.in) {
                ssize_t w = write(c.in, how.input.data() + fed, how.input.size() - fed);
                if (w > 0)
                    fed += (size_t)w;
                // EAGAIN means a full pipe, to be tried again. With 100000 bytes and room for
                // 65536, fed becomes 65536 and the next write goes on from there. A child that
                // stopped reading gives EPIPE, which ends the feeding but not the reading.
                if ((w < 0 && errno != EAGAIN) || fed == how.input.size()) {
                    close(c.in);
                    c.in = -1;
                }
                continue;
            }
            // fd is a reference, so setting it to -1 below marks the stream in c itself.
            int &fd = fds[i].fd == c.out ? c.out : c.err;
            std::string &sink = fds[i].fd == c.out ? out : err;
            char buf[65536];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, (size_t)got);
            } else if (got == 0 || errno != EINTR) {
                close(fd);
                fd = -1;
            }
        }
    }
    // After an early break, closing these before reap keeps the child from staying blocked on a
    // pipe nobody serves.
    for (int fd : {c.in, c.out, c.err})
        if (fd >= 0)
            close(fd);
    Result r = reap(c.pid);
    r.out = std::move(out);
    r.err = std::move(err);
    r.timed_out = timed_out;
    return r;
}

// Takes no more than n bytes, leaving the rest for the next call: for n = 5000 the reads ask for
// at most 4096, then 904. The wait of ms starts afresh after each read.
std::string read_some(int fd, size_t n, int ms)
{
    std::string got;
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (got.size() < n && poll(&p, 1, ms) == 1) {
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (k <= 0)
            break;
        got.append(buf, (size_t)k);
    }
    return got;
}

// Here too ms limits each wait, not the total, so a steady writer can hold the call longer.
std::string read_for(int fd, int ms)
{
    std::string got;
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, ms) == 1) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// A file that can't be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    fclose(f);
    return bytes;
}

void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        abort();
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

namespace {

// Removes the entry `name` of the directory open as dir_fd, and all below it. Works
// through descriptors, since the tests make paths longer than the kernel takes whole.
void remove_tree_at(int dir_fd, const char *name)
{
    // Plain files and symbolic links go at once; EISDIR or EPERM hints at a directory, which has
    // to be emptied first.
    if (unlinkat(dir_fd, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        return;
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    // Names are gathered before anything is removed, as changing a directory while readdir walks
    // it may upset the listing.
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    for (const std::string &n : names)
        remove_tree_at(fd, n.c_str());
    // This closes fd as well, so it must follow the recursive calls that use it.
    closedir(d);
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

std::vector<std::string> &made_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

pid_t maker_pid;

void remove_made_dirs()
{
    // A forked child that calls exit must not take the parent's directories away.
    if (getpid() != maker_pid)
        return;
    for (const std::string &dir : made_dirs())
        remove_tree_at(AT_FDCWD, dir.c_str());
}

}  // namespace

std::string make_temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tools-test-XXXXXX";
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        abort();
    }
    std::vector<std::string> &dirs = made_dirs();
    static bool registered = false;
    if (!registered) {
        // After the list is made, so that the list is destroyed after this has run.
        atexit(remove_made_dirs);  // a forked child inherits this, and the list
        registered = true;
    }
    // maker_pid starts at 0, which no getpid returns, so the first call comes through here as well
    // as the first one in a forked child.
    if (maker_pid != getpid()) {
        dirs.clear();  // the parent's, which it removes itself
        maker_pid = getpid();
    }
    dirs.push_back(templ);
    return templ;
}

// GCC defines the macros, Clang answers through __has_feature. That test has its own #if because a
// compiler without it could not parse the call.
bool sanitized_build()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}
