// The sift kernel over buffers: every variant this processor runs, and the entry point,
// give the bytes at even positions, with the parity carried across blocks.
#include "kernel_param.h"
#include "runnable.h"
#include "sift.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string reference(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); i += 2)
        out += in[i];
    return out;
}

std::string random_bytes(std::mt19937 &gen, size_t n)
{
    std::string s(n, '\0');
    for (char &c : s)
        c = (char)gen();
    return s;
}

class SiftVariant : public testing::TestWithParam<KernelVariant<SiftFn>> {
  protected:
    std::string sift(const std::string &in, bool first_odd)
    {
        std::string out(in.size(), '\0');
        size_t n = GetParam().run(reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                                  reinterpret_cast<unsigned char *>(out.data()), first_odd);
        out.resize(n);
        return out;
    }
};

TEST_P(SiftVariant, SmallCases)
{
    struct {
        std::string in;
        bool odd;
        std::string out;
    } cases[] = {
        {"", false, ""},
        {"", true, ""},
        {"a", false, "a"},
        {"a", true, ""},
        {"abcdef", false, "ace"},
        {"abcdefg", false, "aceg"},
        {"abcdefg", true, "bdf"},
        {std::string("a\0b\0c", 5), false, "abc"},
        {"ab\ncd\n", false, "a\nd"},
        {"0123456789abcdefghijklmnopqrstuv", false, "02468acegikmoqsu"},
        {"0123456789abcdefghijklmnopqrstuv", true, "13579bdfhjlnprtv"},
    };
    for (auto &k : cases)
        EXPECT_EQ(sift(k.in, k.odd), k.out) << k.in << " odd=" << k.odd;
}

TEST_P(SiftVariant, InPlaceAndSplitAnywhereMatchesReference)
{
    std::mt19937 gen(7);
    for (int trial = 0; trial < 200; ++trial) {
        std::string in = random_bytes(gen, gen() % 5000);
        std::string expected = reference(in);

        std::string whole = in;
        auto *p = reinterpret_cast<unsigned char *>(whole.data());
        whole.resize(GetParam().run(p, whole.size(), p, false));
        ASSERT_EQ(whole, expected);

        std::string pieces;
        bool odd = false;
        for (size_t at = 0; at < in.size();) {
            size_t len = std::min<size_t>(in.size() - at, gen() % 300);
            pieces += sift(in.substr(at, len), odd);
            odd ^= len & 1;
            at += len;
        }
        ASSERT_EQ(pieces, expected);
    }
}

// The vector variants take blocks of 16 to 128 bytes and leave a tail to a byte loop;
// every length across those seams, both parities and every alignment of the buffers
// must give the reference, in place as well, and write nothing past the bytes kept.
TEST_P(SiftVariant, BlockSeamsParitiesAndAlignments)
{
    std::mt19937 gen(11);
    std::string data = random_bytes(gen, 600);
    for (size_t n = 0; n <= 520; ++n)
        for (bool odd : {false, true})
            for (size_t align = 0; align < 32; align += 5) {
                std::string in = data.substr(align, n);
                std::string expected = reference(odd && n > 0 ? in.substr(1) : odd ? "" : in);

                std::string src = std::string(align, '?') + in;
                std::string dst(align + n + 32, '#');
                size_t kept =
                    GetParam().run(reinterpret_cast<const unsigned char *>(src.data()) + align, n,
                                   reinterpret_cast<unsigned char *>(dst.data()) + align, odd);
                ASSERT_EQ(dst.substr(align, kept), expected) << "n=" << n << " odd=" << odd;
                ASSERT_EQ(dst.substr(0, align), std::string(align, '#'))
                    << "wrote before the output, n=" << n << " odd=" << odd;
                ASSERT_EQ(dst.substr(align + kept), std::string(n + 32 - kept, '#'))
                    << "wrote past the kept bytes, n=" << n << " odd=" << odd;
                ASSERT_EQ(src, std::string(align, '?') + in) << "changed its input";

                auto *p = reinterpret_cast<unsigned char *>(src.data()) + align;
                kept = GetParam().run(p, n, p, odd);
                ASSERT_EQ(src.substr(align, kept), expected)
                    << "in place, n=" << n << " odd=" << odd;
            }
}

// An output that overlaps the input without being the input itself is outside the
// kernel's contract (ahead of the input, it overwrites bytes not yet read); the builds
// with kernel checks stop on it.
TEST_P(SiftVariant, OverlappingOutputIsRefused)
{
#if !defined(NDEBUG) || defined(KERNEL_CHECKS)
    std::string buf(1000, 'x');
    auto *p = reinterpret_cast<unsigned char *>(buf.data());
    EXPECT_DEATH(GetParam().run(p + 1, 900, p, false), "kernel precondition failed");
    EXPECT_DEATH(GetParam().run(p, 900, p + 100, true), "kernel precondition failed");
#else
    GTEST_SKIP() << "kernel checks are compiled out of this build";
#endif
}

INSTANTIATE_TEST_SUITE_P(, SiftVariant,
                         testing::ValuesIn(runnable_variants_and_entry(sift_variants(), sift_even,
                                                                       sift_even_isa())),
                         variant_test_name<SiftFn>);

// The entry point, whichever variant it picked, over blocks the size evensift reads.
TEST(SiftEven, LargeBlocksCarryParity)
{
    std::mt19937 gen(13);
    std::string in = random_bytes(gen, 3 * 256 * 1024 + 77);
    std::string expected = reference(in), got;
    bool odd = false;
    for (size_t at = 0; at < in.size();) {
        size_t len = std::min<size_t>(in.size() - at, 256 * 1024 + 1);
        std::string block = in.substr(at, len);
        auto *p = reinterpret_cast<unsigned char *>(block.data());
        block.resize(sift_even(p, len, p, odd));
        got += block;
        odd ^= len & 1;
        at += len;
    }
    EXPECT_EQ(got, expected);
}

}  // namespace
