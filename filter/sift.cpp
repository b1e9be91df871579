#include "sift.h"

#include "sift_variants.h"

#include <atomic>

namespace {

constexpr KernelVariant<SiftFn> variants[] = {
    {"portable", Isa::portable, sift_portable},
#if KERNEL_X86
    {"sse2", Isa::sse2, sift_sse2},
    {"avx2", Isa::avx2, sift_avx2},
#endif
};

SiftFn *best_here()
{
    SiftFn *best = sift_portable;
    for (const auto &v : variants)
        if (isa_runs_here(v.isa))
            best = v.run;
    return best;
}

// Chosen on the first call. A plain atomic rather than a function's static: threads that
// race to choose all store the same pointer, and the program needs no C++ runtime for
// the guard a static would bring.
std::atomic<SiftFn *> chosen{nullptr};

}  // namespace

std::span<const KernelVariant<SiftFn>> sift_variants()
{
    return variants;
}

size_t sift_even(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    SiftFn *run = chosen.load(std::memory_order_relaxed);
    if (run == nullptr) {
        run = best_here();
        chosen.store(run, std::memory_order_relaxed);
    }
    return run(in, n, out, first_odd);
}
