// Each kernel's entry point runs the widest instruction set the processor reports, as
// read here straight from cpuid, apart from the kernels' own check: AVX2 where the
// processor has AVX2, BMI1 and BMI2 and the system saves the vector registers, SSE2 on
// any other x86-64 processor, and the portable code elsewhere or in a build of the
// portable kernels alone. Under an emulator of an older processor this shows that the
// programs would take the SSE2 paths there.
#include "pack.h"
#include "sift.h"
#include "unpack.h"

#include <gtest/gtest.h>

#include <cstdio>

#if KERNEL_X86
#include <cpuid.h>
#endif

namespace {

Isa widest_isa_reported()
{
#if KERNEL_X86
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return Isa::sse2;
    bool avx = (c >> 28 & 1) != 0, osxsave = (c >> 27 & 1) != 0;
    if (!avx || !osxsave)
        return Isa::sse2;
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6) != 6)  // the XMM and YMM state
        return Isa::sse2;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return Isa::sse2;
    bool bmi1 = (b >> 3 & 1) != 0, avx2 = (b >> 5 & 1) != 0, bmi2 = (b >> 8 & 1) != 0;
    return avx2 && bmi1 && bmi2 ? Isa::avx2 : Isa::sse2;
#else
    return Isa::portable;
#endif
}

TEST(KernelChoice, EachEntryPointRunsTheWidestInstructionSetHere)
{
    Isa want = widest_isa_reported();
    std::printf("processor: %s; pack_block: %s, unpack_block: %s, sift_even: %s\n", isa_name(want),
                isa_name(pack_block_isa()), isa_name(unpack_block_isa()),
                isa_name(sift_even_isa()));
    EXPECT_STREQ(isa_name(pack_block_isa()), isa_name(want));
    EXPECT_STREQ(isa_name(unpack_block_isa()), isa_name(want));
    EXPECT_STREQ(isa_name(sift_even_isa()), isa_name(want));
}

TEST(KernelChoice, TheCheckAgreesWithTheProcessor)
{
    EXPECT_TRUE(isa_runs_here(Isa::portable));
    EXPECT_EQ(isa_runs_here(Isa::sse2), KERNEL_X86 != 0);
    EXPECT_EQ(isa_runs_here(Isa::avx2), widest_isa_reported() == Isa::avx2);
}

}  // namespace
