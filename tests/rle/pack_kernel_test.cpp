// The packing kernel over buffers, every variant this processor runs and the entry
// point, against the plain reference packer.
#include "kernel_param.h"
#include "pack.h"
#include "rle_reference.h"
#include "runnable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace rle_test;

namespace {

// The byte of the test run of length len: zero for some lengths, for which every run is
// an item, and a letter for the others.
char k_run_byte(size_t len)
{
    return len % 3 == 0 ? '\0' : 'r';
}

// Packs in blocks of random sizes up to max_block (all of max_block without gen) with
// pack, each into a buffer of exactly pack_bound bytes followed by guard bytes that
// must come through untouched.
std::string pack_in_blocks(PackFn *pack, const std::string &in, std::mt19937 *gen, size_t max_block)
{
    constexpr size_t guard = 64;
    PackState st;
    std::string out;
    size_t i = 0;
    while (i < in.size()) {
        size_t n = std::min(in.size() - i, gen ? (size_t)((*gen)() % (max_block + 1)) : max_block);
        std::vector<unsigned char> buf(pack_bound(n) + guard, 0xA5);
        size_t m = pack(st, reinterpret_cast<const unsigned char *>(in.data()) + i, n, buf.data());
        EXPECT_LE(m, pack_bound(n));
        EXPECT_LE(st.length, longest_item_run);
        EXPECT_TRUE(
            std::all_of(buf.end() - guard, buf.end(), [](unsigned char c) { return c == 0xA5; }))
            << "written past pack_bound(" << n << ")";
        out.append(reinterpret_cast<char *>(buf.data()), m);
        i += n;
    }
    unsigned char tail[long_item_size];
    out.append(reinterpret_cast<char *>(tail), pack_finish(st, tail));
    return out;
}

class PackVariant : public testing::TestWithParam<KernelVariant<PackFn>> {};

INSTANTIATE_TEST_SUITE_P(Pack, PackVariant,
                         testing::ValuesIn(runnable_variants_and_entry(pack_variants(), pack_block,
                                                                       pack_block_isa())),
                         variant_test_name<PackFn>);

TEST(PackReference, WritesEachRunByTheTable)
{
    for (const PackCase &k : pack_cases)
        EXPECT_EQ(hex(reference_pack(k.plain)), k.packed) << k.name;
}

TEST_P(PackVariant, WritesEachRunByTheTable)
{
    for (const PackCase &k : pack_cases)
        EXPECT_EQ(hex(pack_in_blocks(GetParam().run, k.plain, nullptr, 1 << 20)), k.packed)
            << k.name;
}

TEST(PackKernel, EncapsularWritesOneRun)
{
    struct {
        unsigned char c;
        uint32_t n;
        const char *packed;
    } cases[] = {
        {'a', 0, ""},
        {0, 0, ""},
        {'a', 1, "61"},
        {'a', 2, "61 61"},
        {'a', 3, "00 61 03"},
        {0, 1, "00 00 01"},
        {0xff, short_run_limit, "00 ff ff"},
        {'a', short_run_limit + 1, "00 61 00 00 01 00 00"},
        {'a', longest_item_run, "00 61 00 ff ff ff 7f"},
    };
    for (auto &k : cases) {
        unsigned char out[long_item_size];
        size_t m = encapsular(k.c, k.n, out);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out), m)), k.packed)
            << (int)k.c << " x" << k.n;
    }
}

TEST_P(PackVariant, BlockCutsDoNotChangeTheOutput)
{
    std::mt19937 gen(11);
    for (int round = 0; round < 40; ++round) {
        std::string in = rich_input(gen, 1 + gen() % 20000);
        std::string expected = reference_pack(in);
        for (size_t max_block : {1, 2, 3, 7, 300, 5000})
            ASSERT_EQ(pack_in_blocks(GetParam().run, in, &gen, max_block), expected)
                << "round " << round << " blocks up to " << max_block;
    }
}

// Runs of random bytes from a small alphabet (zero among them, so that neighbours often
// merge), with lengths drawn around a mean: from mostly literals to long runs, which
// take both paths through their chunks, segments and block ends.
std::string runs_around(std::mt19937 &gen, size_t size, unsigned mean)
{
    static const char alphabet[] = {0, 1, 'a', 'b', 'x', (char)0xff};
    std::string s;
    while (s.size() < size) {
        size_t len = 1;
        while (gen() % mean != 0)
            ++len;
        s.append(len, alphabet[gen() % sizeof alphabet]);
    }
    return s;
}

TEST_P(PackVariant, RunsOfEveryMeanLength)
{
    std::mt19937 gen(17);
    for (unsigned mean : {1u, 2u, 3u, 5u, 8u, 16u, 24u, 64u, 200u, 300u, 5000u}) {
        for (int round = 0; round < 4; ++round) {
            std::string in = runs_around(gen, 1 + gen() % 40000, mean);
            std::string expected = reference_pack(in);
            ASSERT_EQ(pack_in_blocks(GetParam().run, in, nullptr, in.size()), expected)
                << "mean " << mean << ", one block";
            ASSERT_EQ(pack_in_blocks(GetParam().run, in, &gen, 1 + gen() % 9000), expected)
                << "mean " << mean << ", random blocks";
        }
    }
}

// Literals "cdcd...", which are runs of one byte each, so that a run among them sits
// in a group of eight on the dense path.
std::string literals(size_t n)
{
    std::string s;
    for (size_t k = 0; k < n; ++k)
        s += (char)('c' + k % 2);
    return s;
}

TEST_P(PackVariant, RunsAcrossChunkEdges)
{
    // A run of each length starting at every offset of a 64-byte chunk after literals,
    // in a block long enough for the chunked loops, then literals again: every length
    // up to past two chunks, the lengths where a short item gives way to a long one,
    // and some longer.
    std::vector<size_t> lengths;
    for (size_t len = 1; len <= 140; ++len)
        lengths.push_back(len);
    for (size_t len = short_run_limit - 2; len <= short_run_limit + 3; ++len)
        lengths.push_back(len);
    for (size_t len : {177, 214, 300, 1000})
        lengths.push_back(len);
    for (size_t len : lengths) {
        for (size_t at = 0; at < 140; ++at) {
            std::string in = literals(at) + std::string(len, k_run_byte(len)) + literals(400);
            ASSERT_EQ(pack_in_blocks(GetParam().run, in, nullptr, in.size()), reference_pack(in))
                << "run of " << len << " at " << at;
        }
    }
}

TEST_P(PackVariant, LongestRunEdgeAcrossChunkEdges)
{
    // A pending run `left` bytes short of the longest an item states, which the block
    // takes past that length at every offset of its first chunks: the longest item,
    // then the rest of the run as a new one, of each length where the items change.
    for (size_t left = 0; left < 140; ++left) {
        for (size_t more : {0u, 1u, 2u, 3u, short_run_limit, short_run_limit + 1}) {
            for (unsigned char byte : {'q', '\0'}) {
                std::string block = std::string(left + more, (char)byte) + literals(300);
                PackState st{byte, longest_item_run - left};
                std::vector<unsigned char> out(pack_bound(block.size()) + long_item_size);
                size_t m = GetParam().run(st, reinterpret_cast<const unsigned char *>(block.data()),
                                          block.size(), out.data());
                m += pack_finish(st, out.data() + m);
                ASSERT_EQ(std::string(reinterpret_cast<char *>(out.data()), m),
                          reference_pack_from(byte, longest_item_run - left, block))
                    << left << " short of the longest, " << more << " more of " << (int)byte;
            }
        }
    }
}

TEST_P(PackVariant, LongestRunBoundary)
{
    // The pending run is seeded near the limit instead of feeding gigabytes.
    struct {
        const char *name;
        unsigned char byte;
        uint64_t length;
        std::string block;
        const char *packed;  // from the block and the finish together
    } cases[] = {
        {"exactly the longest", 'q', longest_item_run - 1, "q", "00 71 00 ff ff ff 7f"},
        {"one more", 'q', longest_item_run - 1, "qq", "00 71 00 ff ff ff 7f 71"},
        {"one more, then another run", 'q', longest_item_run, "qr", "00 71 00 ff ff ff 7f 71 72"},
        {"zero bytes, three more", 0, longest_item_run, std::string(3, '\0'),
         "00 00 00 ff ff ff 7f 00 00 03"},
        {"zero bytes, one more", 0, longest_item_run, std::string(1, '\0'),
         "00 00 00 ff ff ff 7f 00 00 01"},
        {"256 more", 'q', longest_item_run, std::string(256, 'q'),
         "00 71 00 ff ff ff 7f 00 71 00 00 01 00 00"},
    };
    for (auto &k : cases) {
        PackState st{k.byte, k.length};
        std::vector<unsigned char> out(pack_bound(k.block.size()) + long_item_size);
        size_t m = GetParam().run(st, reinterpret_cast<const unsigned char *>(k.block.data()),
                                  k.block.size(), out.data());
        EXPECT_LE(st.length, longest_item_run) << k.name;
        m += pack_finish(st, out.data() + m);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out.data()), m)), k.packed) << k.name;
    }
}

}  // namespace
