// The sift kernel over buffers: the result and the parity carried across blocks.
#include "sift.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The output starts as long as the input, an upper bound on what can be kept, and is cut to the
// count sift_even returns. With first_odd true the first byte counts as an odd position and is
// dropped: "abcdefg" gives "bdf".
std::string sift(const std::string &in, bool first_odd)
{
    std::string out(in.size(), '\0');
    size_t n = sift_even(reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                         reinterpret_cast<unsigned char *>(out.data()), first_odd);
    out.resize(n);
    return out;
}

// Covers the even start alone; for the odd one the caller takes the first byte off before calling.
std::string reference(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); i += 2)
        out += in[i];
    return out;
}

TEST(Sift, SmallCases)
{
    struct {
        std::string in;
        bool odd;
        std::string out;
    } cases[] = {
        {"", false, ""},        {"", true, ""},          {"a", false, "a"},
        {"a", true, ""},        {"abcdef", false, "ace"}, {"abcdefg", false, "aceg"},
        {"abcdefg", true, "bdf"}, {std::string("a\0b\0c", 5), false, "abc"},
        {"ab\ncd\n", false, "a\nd"},
    };
    for (auto &k : cases)
        EXPECT_EQ(sift(k.in, k.odd), k.out) << k.in << " odd=" << k.odd;
}

TEST(Sift, InPlaceAndSplitAnywhereMatchesReference)
{
    // The fixed seed makes a failing trial come up again on each run.
    std::mt19937 gen(7);
    for (int trial = 0; trial < 200; ++trial) {
        std::string in(gen() % 5000, '\0');
        for (char &c : in)
            c = (char)gen();
        std::string expected = reference(in);

        std::string whole = in;
        auto *p = reinterpret_cast<unsigned char *>(whole.data());
        whole.resize(sift_even(p, whole.size(), p, false));
        ASSERT_EQ(whole, expected);

        std::string pieces;
        bool odd = false;
        for (size_t at = 0; at < in.size();) {
            // The draw may be 0: the empty piece then leaves at and odd as they were, and the loop
            // draws again.
            size_t len = std::min<size_t>(in.size() - at, gen() % 100);
            pieces += sift(in.substr(at, len), odd);
            // Only an odd length flips the parity: after 3 bytes from an even position, the next
            // piece starts at an odd one.
            odd ^= len & 1;
            at += len;
        }
        ASSERT_EQ(pieces, expected);
    }
}

// The vector path takes 64- and 32-byte blocks and leaves a tail to the byte loop; every
// length across those seams, both parities and every alignment of the buffers must give
// the reference, in place as well, and write nothing past the bytes it keeps.
TEST(Sift, BlockSeamsParitiesAndAlignments)
{
    std::mt19937 gen(11);
    std::string data(300, '\0');
    for (char &c : data)
        c = (char)gen();
    for (size_t n = 0; n <= 200; ++n)
        for (bool odd : {false, true})
            for (size_t align = 0; align < 16; align += 3) {
                std::string in = data.substr(align, n);
                // The n > 0 test matters because substr(1) throws on an empty string.
                std::string expected = reference(odd && n > 0 ? in.substr(1) : odd ? "" : in);

                std::string src = std::string(align, '?') + in;
                // The 32 extra '#' bytes show a block store that runs too far: for n = 5 from an
                // even start, 3 bytes are kept and 34 '#' must remain.
                std::string dst(align + n + 32, '#');
                size_t kept = sift_even(reinterpret_cast<const unsigned char *>(src.data()) + align,
                                        n, reinterpret_cast<unsigned char *>(dst.data()) + align,
                                        odd);
                ASSERT_EQ(dst.substr(align, kept), expected) << "n=" << n << " odd=" << odd;
                ASSERT_EQ(dst.substr(align + kept), std::string(n + 32 - kept, '#'))
                    << "wrote past the kept bytes, n=" << n << " odd=" << odd;

                // The in-place call comes last because it overwrites src, which the call above
                // still reads.
                auto *p = reinterpret_cast<unsigned char *>(src.data()) + align;
                kept = sift_even(p, n, p, odd);
                ASSERT_EQ(src.substr(align, kept), expected) << "in place, n=" << n << " odd=" << odd;
            }
}

}  // namespace
