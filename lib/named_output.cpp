#include "named_output.h"

#include "debug.h"
#include "wrappers.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int removal_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The output's name, copied when it is opened, and the same name while the file is to
// be removed: prepared before it is needed, so that the signal handler only reads it.
char *output_name = nullptr;
const char *volatile armed_name = nullptr;
int output_fd = -1;

void remove_armed_output()
{
    if (const char *name = armed_name)
        unlink(name);
}

// Only async-signal-safe calls: the name is removed, and the signal is raised again with
// its default action, so the process ends by it as the caller expects. The signal stays
// blocked until the handler returns, and then ends the process.
void remove_and_end(int sig)
{
    remove_armed_output();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

sigset_t removal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : removal_signals)
        sigaddset(&set, sig);
    return set;
}

void install_handlers()
{
    struct sigaction act {};
    act.sa_handler = remove_and_end;
    act.sa_mask = removal_set();  // one removal at a time
    for (int sig : removal_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == -1)
            err_sys("sigaction error");
        // nohup and background jobs rely on an ignored signal staying ignored.
        if (old.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &act, nullptr) == -1)
            err_sys("sigaction error");
    }
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int open_output(const char *path, ExistingOutput existing)
{
    output_name = strdup(path);
    if (!output_name)
        err_sys("strdup error");

    // Held back from the creation of the file until its removal is in place, so that no
    // interruption in between can leave it behind.
    sigset_t block = removal_set(), old_mask;
    if (sigprocmask(SIG_BLOCK, &block, &old_mask) == -1)
        err_sys("sigprocmask error");

    // Not truncated at the open: when the name leads to the input, that would empty it.
    int flags = O_WRONLY | O_CREAT | (existing == ExistingOutput::refuse ? O_EXCL : 0);
    int fd = Open(path, flags, 0600);
    struct stat in, out;
    Fstat(0, &in);
    Fstat(fd, &out);
    if (same_file(in, out)) {
        std::string message = std::string("Fitxer ") + path + " es el mateix que l'entrada\n";
        Write(2, message.data(), message.size());
        exit(1);
    }
    output_fd = fd;
    // Only a regular file holds a partial result; a device or a pipe under that name is
    // the user's, and is neither truncated (as O_TRUNC would not) nor removed.
    if (S_ISREG(out.st_mode)) {
        armed_name = output_name;
        if (atexit(remove_armed_output) != 0)
            err_sys("atexit error");
        install_handlers();
        if (existing == ExistingOutput::truncate)
            Ftruncate(fd, 0);
    }

    if (sigprocmask(SIG_SETMASK, &old_mask, nullptr) == -1)
        err_sys("sigprocmask error");
    return fd;
}

void remove_unfinished_output()
{
    remove_armed_output();
}

void keep_output()
{
    if (output_fd == -1)
        return;
    Close(output_fd);
    armed_name = nullptr;
}
