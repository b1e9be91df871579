// A stand-in player: a test links it under a player's name into a dealer's working
// directory to end the dealer's children in a chosen order with chosen ends.
//
// STANDIN_PLAN lists the ends in the order the dealer is to collect them, each as
// RANK:END, where RANK is the child's place among all the plan's children sorted by pid
// (0 = lowest pid) and END is an exit status or kN for death by signal N. Every child
// first registers its pid in the working directory and waits for all the others, so it
// learns its rank; then it waits until the child that ends before it has been reaped by
// the dealer. So the order of collection is fixed by the plan, not by timing.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct End {
    int rank;
    bool by_signal;
    int value;
};

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "standin %d: %s\n", (int)getpid(), why.c_str());
    _exit(98);
}

std::vector<End> read_plan()
{
    const char *plan = getenv("STANDIN_PLAN");
    if (!plan)
        fail("STANDIN_PLAN unset");
    std::vector<End> ends;
    const char *p = plan;
    while (*p) {
        End e{};
        char *end;
        e.rank = (int)strtol(p, &end, 10);
        if (*end != ':')
            fail("bad plan");
        p = end + 1;
        e.by_signal = *p == 'k';
        if (e.by_signal)
            p++;
        e.value = (int)strtol(p, &end, 10);
        p = *end == ',' ? end + 1 : end;
        ends.push_back(e);
    }
    return ends;
}

void pause_briefly()
{
    timespec t{0, 1000000};
    nanosleep(&t, nullptr);
}

// The pids of all n children, sorted, once every one has registered.
std::vector<int> all_pids(size_t n)
{
    for (int tries = 0; tries < 20000; ++tries) {
        std::vector<int> pids;
        DIR *dir = opendir(".");
        if (!dir)
            fail("opendir");
        while (dirent *d = readdir(dir))
            if (strncmp(d->d_name, "pid.", 4) == 0)
                pids.push_back(atoi(d->d_name + 4));
        closedir(dir);
        if (pids.size() == n) {
            std::sort(pids.begin(), pids.end());
            return pids;
        }
        if (pids.size() > n)
            fail("more children than the plan");
        pause_briefly();
    }
    fail("the other children never came");
}

void wait_until_reaped(int pid)
{
    for (int tries = 0; tries < 20000; ++tries) {
        if (kill(pid, 0) == -1 && errno == ESRCH)
            return;
        pause_briefly();
    }
    fail("child " + std::to_string(pid) + " was never reaped");
}

}  // namespace

int main()
{
    std::vector<End> plan = read_plan();
    int me = (int)getpid();
    std::string mark = "pid." + std::to_string(me);
    int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        fail("cannot register");
    close(fd);

    std::vector<int> pids = all_pids(plan.size());
    int rank = (int)(std::find(pids.begin(), pids.end(), me) - pids.begin());
    size_t place = 0;
    while (place < plan.size() && plan[place].rank != rank)
        place++;
    if (place == plan.size())
        fail("rank " + std::to_string(rank) + " not in the plan");
    if (place > 0)
        wait_until_reaped(pids[plan[place - 1].rank]);

    const End &e = plan[place];
    if (e.by_signal) {
        signal(e.value, SIG_DFL);
        kill(me, e.value);
        fail("survived its signal");
    }
    exit(e.value);
}
