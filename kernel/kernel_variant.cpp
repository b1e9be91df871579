#include "kernel_variant.h"

#include <array>

#if KERNEL_X86
#include <cpuid.h>
#endif

namespace {

#define KERNEL_ISA_INFO_(name, where, ...)                                                         \
    {#name, #name "/sparse", #name "/dense", KERNEL_TARGET_##name, (where(1) + 0) != 0},
constexpr IsaInfo isas[] = {KERNEL_ISAS(KERNEL_ISA_INFO_)};
#undef KERNEL_ISA_INFO_
static_assert(std::size(isas) == isa_count);

// Where cpuid reports a feature: bit `bit` of register `reg` (0 eax .. 3 edx) of leaf
// `leaf`, subleaf 0; `state`, the XCR0 bits of the registers it needs the system to save.
struct CpuFeature {
    std::string_view name;  // as a target attribute spells it
    unsigned leaf, reg, bit, state;
};

constexpr unsigned ebx = 1, ecx = 2, edx = 3;          // eax is 0
constexpr unsigned ymm_state = 0x6, zmm_state = 0xE6;  // XMM and YMM; and opmask, ZMM

// What a target may name. The list reaches past the sets built today, so that a set
// for AVX-512 needs no line here.
constexpr CpuFeature cpu_features[] = {
    {"sse2", 1, edx, 26, 0},
    {"sse3", 1, ecx, 0, 0},
    {"ssse3", 1, ecx, 9, 0},
    {"fma", 1, ecx, 12, ymm_state},
    {"sse4.1", 1, ecx, 19, 0},
    {"sse4.2", 1, ecx, 20, 0},
    {"movbe", 1, ecx, 22, 0},
    {"popcnt", 1, ecx, 23, 0},
    {"avx", 1, ecx, 28, ymm_state},
    {"f16c", 1, ecx, 29, ymm_state},
    {"bmi", 7, ebx, 3, 0},
    {"avx2", 7, ebx, 5, ymm_state},
    {"bmi2", 7, ebx, 8, 0},
    {"avx512f", 7, ebx, 16, zmm_state},
    {"avx512dq", 7, ebx, 17, zmm_state},
    {"avx512cd", 7, ebx, 28, zmm_state},
    {"avx512bw", 7, ebx, 30, zmm_state},
    {"avx512vl", 7, ebx, 31, zmm_state},
    {"avx512vbmi", 7, ecx, 1, zmm_state},
    {"avx512vbmi2", 7, ecx, 6, zmm_state},
    {"avx512bitalg", 7, ecx, 12, zmm_state},
    {"avx512vpopcntdq", 7, ecx, 14, zmm_state},
    {"lzcnt", 0x80000001, ecx, 5, 0},  // "abm" to g++'s __builtin_cpu_supports
};

// a == b, a byte at a time: not the C library's memcmp, which may be built for features
// the check has not yet found (its AVX2 memcmp, picked by AVX2, BMI2 and MOVBE, has a
// bzhi, which qemu-user refuses on a processor that lacks BMI1).
constexpr bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k])
            return false;
    return true;
}

constexpr const CpuFeature *find_feature(std::string_view name)
{
    for (const CpuFeature &f : cpu_features)
        if (same_name(f.name, name))
            return &f;
    return nullptr;
}

// Calls each(feature) for each comma-separated feature of target, while it answers true.
// Cut with remove_prefix, not substr, whose check of its position throws.
template <class Each>
constexpr bool each_feature(std::string_view target, Each each)
{
    while (!target.empty()) {
        size_t comma = target.find(',');
        size_t length = comma == std::string_view::npos ? target.size() : comma;
        if (!each(std::string_view(target.data(), length)))
            return false;
        target.remove_prefix(comma == std::string_view::npos ? length : comma + 1);
    }
    return true;
}

constexpr bool every_target_feature_known()
{
    for (const IsaInfo &i : isas)
        if (!each_feature(i.target, [](std::string_view f) { return find_feature(f) != nullptr; }))
            return false;
    return true;
}
static_assert(every_target_feature_known(),
              "a target in isa_registry.h names a feature that cpu_features does not list");

#if KERNEL_X86
bool cpuid_bit(const CpuFeature &f)
{
    std::array<unsigned, 4> r{};
    if (!__get_cpuid_count(f.leaf, 0, &r[0], &r[1], &r[2], &r[3]))
        return false;
    return (r[f.reg] >> f.bit & 1) != 0;
}

// The register state the system saves for user code, by xgetbv, once it says it does.
bool state_saved(unsigned state)
{
    if (state == 0)
        return true;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c >> 27 & 1) == 0)  // OSXSAVE
        return false;
    unsigned xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    return (xcr0_lo & state) == state;
}
#endif

}  // namespace

const IsaInfo &isa_info(Isa isa)
{
    return isas[(size_t)isa];
}

bool cpu_has(std::string_view feature)
{
#if KERNEL_X86
    const CpuFeature *f = find_feature(feature);
    return f != nullptr && cpuid_bit(*f) && state_saved(f->state);
#else
    (void)feature;
    return false;
#endif
}

bool isa_runs_with(Isa isa, bool (*has_feature)(std::string_view feature))
{
    const IsaInfo &i = isa_info(isa);
    return i.built && each_feature(i.target, has_feature);
}

bool isa_runs_here(Isa isa)
{
    return isa_runs_with(isa, cpu_has);
}
