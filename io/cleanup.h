// What must be undone however a byte tool ends before its work is done (today, a named
// output's temporary): one cleanup, run at exit and by the handlers of the signals that
// would end the process, which then end it by that signal. The bus error of a mapped
// input that shrank runs it too. The cleanup's owner hands it over; whoever ends the
// process early runs it without knowing what it undoes.
#pragma once

#include <csignal>
#include <cstdint>

// Async-signal-safe, idempotent: undoes what the run has left unfinished, if anything.
using Cleanup = void();

// From now on `cleanup` runs at exit (err_sys, a return from main, exit) and before any
// signal whose default action ends the process does so: SIGINT, SIGTERM, SIGHUP, SIGXFSZ,
// SIGXCPU, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGPOLL,
// SIGSYS, SIGSTKFLT and SIGPWR, and the faults SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL
// and SIGTRAP; the process then ends by that signal, whichever of its threads took it. A
// signal inherited as ignored stays ignored. The real-time signals are not caught.
void clean_up_at_every_end(Cleanup *cleanup);

// Runs the cleanup handed over, if any. Async-signal-safe. From several threads at once
// it runs once: the others return when it is done.
void run_cleanup();

// Holds back the signals whose handlers run the cleanup, over a step that must not be
// cut in two (a file created and its removal armed, or renamed and disarmed). It holds
// them from the calling thread only, so such a step is taken while no other thread runs.
sigset_t hold_cleanup_signals();
void release_cleanup_signals(const sigset_t &old);

// A mapped input's test: whether a faulting address lies in one of its live mappings.
// Called from a signal handler, so async-signal-safe.
using MappedAddress = bool(uintptr_t address);

// From now on a SIGBUS at an address for which `ours` answers true (the mapped file
// shrank under its reader) writes the "read error" fatal-error line with EIO, runs the
// cleanup and ends the process with status 1. Any other SIGBUS runs the cleanup and
// then takes its default action.
void catch_bus_errors(MappedAddress *ours);

// The input could not be read (errno err: a mapping refused, a file cut short): writes
// the "read error" fatal-error line and ends the process with status 1, through exit and
// so the cleanup. From any thread, and once only: a thread that gets here, or faults on a
// shrunken mapping, while another is already reporting waits for the end that one brings.
[[noreturn]] void fail_reading(int err);

// For a signal handler that is done: puts back sig's default action and raises sig, so
// the process ends by it as if no handler had been there. Async-signal-safe.
void raise_with_default_action(int sig);
