// Preloaded into a player under test, so that its hand is quick and can be chosen:
//   sleep returns at once, or after SEAM_SLEEP_MS milliseconds per second asked for;
//   rand returns the comma-separated values of RAND_SCRIPT in turn (and ends the
//   process with status 99 and a message when they run out), or the real generator's
//   numbers when RAND_SCRIPT is unset;
//   with SEAM_LOG set, every srand, rand and sleep call is appended to that file as a
//   line "srand SEED", "rand VALUE" or "sleep SECONDS".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void log_call(const char *what, long value)
{
    const char *path = getenv("SEAM_LOG");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%s %ld\n", what, value);
    (void)!write(fd, line, (size_t)n);
    close(fd);
}

// Position in RAND_SCRIPT of the next value to hand out.
const char *script_next = nullptr;
bool script_read = false;

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds)
{
    log_call("sleep", seconds);
    const char *ms = getenv("SEAM_SLEEP_MS");
    long total = ms ? atol(ms) * (long)seconds : 0;
    if (total > 0) {
        timespec t{total / 1000, (total % 1000) * 1000000};
        nanosleep(&t, nullptr);
    }
    return 0;
}

extern "C" void srand(unsigned int seed)
{
    static auto real = next<void (*)(unsigned int)>("srand");
    log_call("srand", seed);
    real(seed);
}

extern "C" int rand(void)
{
    static auto real = next<int (*)(void)>("rand");
    if (!script_read) {
        script_next = getenv("RAND_SCRIPT");
        script_read = true;
    }
    int value;
    if (!script_next) {
        value = real();
    } else if (*script_next == '\0') {
        const char msg[] = "player_seam: RAND_SCRIPT ran out\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(99);
    } else {
        char *end;
        value = (int)strtol(script_next, &end, 10);
        script_next = *end == ',' ? end + 1 : end;
    }
    log_call("rand", value);
    return value;
}
