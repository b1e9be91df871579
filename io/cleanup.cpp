#include "cleanup.h"

#include "debug.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace {

// Every signal from 1 to 31 whose default action ends the process: those sent from
// outside, those a limit raises (SIGXCPU past the CPU time, SIGXFSZ from a write past
// the file size), SIGPIPE, and the faults. The real-time signals are left alone, as a
// runtime under which the program runs (valgrind) may keep some.
const int cleanup_signals[] = {
    SIGINT,    SIGTERM, SIGHUP,  SIGXFSZ, SIGXCPU, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
    SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,  SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

std::atomic<Cleanup *> the_cleanup{nullptr};
// The thread that runs the cleanup (0: none yet), and whether it has run to its end.
std::atomic<pid_t> cleaning_thread{0};
std::atomic<bool> cleaned{false};

// Only async-signal-safe calls: the cleanup runs, and the signal is raised again with
// its default action, so the process ends by it as the caller expects. The signal stays
// blocked until the handler returns, and then ends the process; a fault comes back at
// once when its instruction runs again, now with the default action. Any thread may run
// it: each thread keeps the main thread's mask, so a signal sent to one thread of the
// process ends the process as one sent to the process does.
void clean_up_and_end(int sig)
{
    run_cleanup();
    raise_with_default_action(sig);
}

void clean_up_at_exit()
{
    run_cleanup();
}

sigset_t cleanup_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals)
        sigaddset(&set, sig);
    return set;
}

MappedAddress *mapped_address = nullptr;

void install_signal_handlers()
{
    struct sigaction act {};
    act.sa_handler = clean_up_and_end;
    act.sa_mask = cleanup_set();  // one cleanup at a time
    for (int sig : cleanup_signals) {
        // The mapped input's handler, when there is one, runs the cleanup itself.
        if (sig == SIGBUS && mapped_address)
            continue;
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == -1)
            err_sys("sigaction error");
        // nohup, background jobs and a caller that wants EFBIG instead of SIGXFSZ rely
        // on an ignored signal staying ignored.
        if (old.sa_handler == SIG_IGN)
            continue;
        if (sigaction(sig, &act, nullptr) == -1)
            err_sys("sigaction error");
    }
}

// The fatal-error line, formatted while formatting is still allowed: the handler only
// writes it.
char bus_line[256];
size_t bus_line_length = 0;
std::atomic<bool> bus_reported{false};

void on_sigbus(int sig, siginfo_t *info, void *)
{
    if (info->si_code > 0 && mapped_address((uintptr_t)info->si_addr)) {
        // The file shrank under a mapping. One thread reports; any other that faults
        // meanwhile waits for the end that the first brings.
        if (bus_reported.exchange(true)) {
            for (;;)
                pause();
        }
        ssize_t ignored = write(2, bus_line, bus_line_length);
        (void)ignored;
        run_cleanup();
        _exit(1);
    }
    // Not ours: the cleanup, then the default action, as for the other signals that end
    // the process. A fault comes back when the instruction runs again; a sent signal is
    // pending until this returns.
    run_cleanup();
    raise_with_default_action(sig);
}

}  // namespace

void clean_up_at_every_end(Cleanup *cleanup)
{
    static bool registered = false;
    the_cleanup.store(cleanup);
    if (registered)
        return;
    registered = true;
    if (atexit(clean_up_at_exit) != 0)
        err_sys("atexit error");
    install_signal_handlers();
}

void run_cleanup()
{
    // One thread at a time: one that finds another thread at it waits for its end, so
    // that the end of the process it then brings comes after the removal, never in its
    // middle. The thread that runs it may run it again, as a handler that interrupts it.
    pid_t me = gettid();
    pid_t first = 0;
    if (!cleaning_thread.compare_exchange_strong(first, me) && first != me) {
        while (!cleaned.load())
            sched_yield();
        return;
    }
    if (Cleanup *cleanup = the_cleanup.load())
        cleanup();
    cleaned.store(true);
}

sigset_t hold_cleanup_signals()
{
    sigset_t block = cleanup_set(), old;
    if (sigprocmask(SIG_BLOCK, &block, &old) == -1)
        err_sys("sigprocmask error");
    return old;
}

void release_cleanup_signals(const sigset_t &old)
{
    if (sigprocmask(SIG_SETMASK, &old, nullptr) == -1)
        err_sys("sigprocmask error");
}

void catch_bus_errors(MappedAddress *ours)
{
    if (mapped_address)
        return;
    mapped_address = ours;
    bus_line_length = format_fatal_line(bus_line, sizeof bus_line, "read error", EIO);
    struct sigaction act {};
    act.sa_sigaction = on_sigbus;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGBUS, &act, nullptr) == -1)
        err_sys("sigaction error");
}

void fail_reading(int err)
{
    if (bus_reported.exchange(true)) {
        for (;;)
            pause();
    }
    errno = err;
    err_sys("read error");
}

void raise_with_default_action(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}
