// Each kernel's entry point runs the widest instruction set the processor reports, and
// the check of a set tests exactly the features its code is compiled for (its target in
// kernel/isa_registry.h). The processor's features are read here through the
// compiler's own probe (__builtin_cpu_supports), apart from the kernels' cpuid check.
// Under an emulator of a processor that lacks a feature, this shows that the programs
// would take the paths of the sets that need none of it.
#include "pack.h"
#include "sift.h"
#include "unpack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> features_of(const char *target)
{
    std::vector<std::string> out;
    std::string_view t = target;
    while (!t.empty()) {
        size_t comma = t.find(',');
        out.emplace_back(t.substr(0, comma));
        t = comma == std::string_view::npos ? std::string_view{} : t.substr(comma + 1);
    }
    return out;
}

// The compiler's probe of a feature a target may name; the names reach past the sets
// built today. Fails the test for a name it has no probe for.
bool reported(std::string_view f)
{
#if KERNEL_X86
#define PROBE(name)                                                                                \
    if (f == (name))                                                                               \
    return __builtin_cpu_supports(name) != 0
    PROBE("sse2");
    PROBE("sse3");
    PROBE("ssse3");
    PROBE("fma");
    PROBE("sse4.1");
    PROBE("sse4.2");
    PROBE("popcnt");
    PROBE("avx");
    PROBE("bmi");
    PROBE("avx2");
    PROBE("bmi2");
    PROBE("avx512f");
    PROBE("avx512dq");
    PROBE("avx512cd");
    PROBE("avx512bw");
    PROBE("avx512vl");
    PROBE("avx512vbmi");
    PROBE("avx512vbmi2");
    PROBE("avx512bitalg");
    PROBE("avx512vpopcntdq");
#if defined(__clang__)
    if (f == "lzcnt" || f == "movbe" || f == "f16c")
        return cpu_has(f);  // clang's probe has no name for these
#else
    PROBE("movbe");
    PROBE("f16c");
    if (f == "lzcnt")
        return __builtin_cpu_supports("abm") != 0;
#endif
#undef PROBE
#endif
    ADD_FAILURE() << "no probe for the feature " << f;
    return false;
}

bool runs_by_probe(Isa isa)
{
    if (!isa_info(isa).built)
        return false;
    for (const std::string &f : features_of(isa_info(isa).target))
        if (!reported(f))
            return false;
    return true;
}

Isa widest_isa_reported()
{
    Isa widest = Isa::portable;
    for (size_t k = 0; k < isa_count; ++k)
        if (runs_by_probe(Isa(k)))
            widest = Isa(k);
    return widest;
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

TEST(KernelChoice, EachSetRunsWhereTheProcessorReportsEveryFeatureOfItsTarget)
{
    for (size_t k = 0; k < isa_count; ++k) {
        Isa isa = Isa(k);
        EXPECT_EQ(isa_runs_here(isa), runs_by_probe(isa)) << isa_name(isa);
        if (!isa_info(isa).built)
            continue;
        for (const std::string &f : features_of(isa_info(isa).target))
            EXPECT_EQ(cpu_has(f), reported(f)) << f;
    }
    EXPECT_TRUE(isa_runs_here(Isa::portable));
}

// The check asks for every feature of the target and for nothing else: with any one
// feature missing a set does not run, and with every one of them present it does.
const char *missing_feature;
bool all_but_missing(std::string_view f)
{
    return f != missing_feature;
}
bool only_targets_features(std::string_view f)
{
    for (const std::string &t : features_of(missing_feature))
        if (t == f)
            return true;
    ADD_FAILURE() << "the check asked for " << f << ", not in the target " << missing_feature;
    return false;
}

TEST(KernelChoice, TheCheckTestsExactlyTheFeaturesOfTheTarget)
{
    for (size_t k = 0; k < isa_count; ++k) {
        Isa isa = Isa(k);
        const IsaInfo &info = isa_info(isa);
        missing_feature = info.target;
        EXPECT_EQ(isa_runs_with(isa, only_targets_features), info.built) << info.name;
        for (const std::string &f : features_of(info.target)) {
            missing_feature = f.c_str();
            EXPECT_FALSE(isa_runs_with(isa, all_but_missing)) << info.name << " without " << f;
        }
    }
}

TEST(KernelChoice, TheNamesComeFromTheSetsNames)
{
    for (size_t k = 0; k < isa_count; ++k) {
        const IsaInfo &info = isa_info(Isa(k));
        EXPECT_EQ(std::string(info.sparse), std::string(info.name) + "/sparse");
        EXPECT_EQ(std::string(info.dense), std::string(info.name) + "/dense");
    }
    EXPECT_STREQ(isa_name(Isa::portable), "portable");
}

}  // namespace
