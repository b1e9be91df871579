#include "readahead.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Pages probed: the first, the last and two between. A window read in part (the start of
// a file cat has read, the end that an earlier run left) shows up at one of them.
constexpr size_t probes = 4;

bool page_cached(unsigned char *page, size_t page_size)
{
    unsigned char resident = 0;
    return mincore(page, page_size, &resident) == 0 && (resident & 1) != 0;
}

}  // namespace

void advise_if_uncached(void *p, size_t len)
{
    size_t page_size = (size_t)sysconf(_SC_PAGESIZE);  // read from the process's start-up data
    unsigned char *base = static_cast<unsigned char *>(p);
    size_t last = (len - 1) / page_size;
    for (size_t k = 0; k < probes; k++) {
        if (!page_cached(base + last * k / (probes - 1) * page_size, page_size)) {
            (void)madvise(p, len, MADV_WILLNEED);
            return;
        }
    }
}
