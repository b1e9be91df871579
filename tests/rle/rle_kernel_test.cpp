// The packing and unpacking kernels over buffers, against the plain references.
#include "pack.h"
#include "rle_reference.h"
#include "unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace rle_test;

// Names a variant in test messages (beside the test name, which carries it too).
void PrintTo(const KernelVariant<PackFn> &v, std::ostream *os)
{
    *os << v.name;
}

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
    unsigned char tail[7];
    out.append(reinterpret_cast<char *>(tail), pack_finish(st, tail));
    return out;
}

struct Unpacked {
    std::string plain;
    bool truncated;
};

// Unpacks with input cut at random places and output room of random small sizes, the
// way rlexpand calls the kernel: every byte of a block is used before the next block.
// The room ends where guard bytes begin, which must come through every call untouched.
Unpacked unpack_in_blocks(const std::string &packed, std::mt19937 &gen, size_t max_block,
                          size_t max_room)
{
    UnpackState st;
    Unpacked u;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(packed.data());
    constexpr size_t guard = 512;
    std::vector<unsigned char> area(max_room + guard, 0xA5);
    const std::vector<unsigned char> guard_bytes(guard, 0xA5);
    size_t i = 0;
    while (i < packed.size()) {
        size_t n = std::min(packed.size() - i, 1 + gen() % max_block);
        size_t used = 0;
        do {
            size_t room = 1 + gen() % max_room;
            unsigned char *out = area.data() + max_room - room;
            UnpackStep s = unpack_block(st, in + i + used, n - used, out, room);
            EXPECT_LE(s.produced, room);
            if (!std::equal(guard_bytes.begin(), guard_bytes.end(), out + room)) {
                ADD_FAILURE() << "written past the output room of " << room;
                return u;
            }
            EXPECT_TRUE(s.consumed > 0 || s.produced > 0) << "no progress";
            if (s.consumed == 0 && s.produced == 0)
                return u;
            used += s.consumed;
            u.plain.append(reinterpret_cast<char *>(out), s.produced);
        } while (used < n || unpack_pending(st));
        i += n;
    }
    u.truncated = unpack_truncated(st);
    return u;
}

std::string unpack_whole(const std::string &packed)
{
    std::mt19937 gen(0);
    return unpack_in_blocks(packed, gen, packed.size() + 1, 1 << 16).plain;
}

// Every variant of the packer that this processor runs, named as in pack_variants.
std::vector<KernelVariant<PackFn>> runnable_pack_variants()
{
    std::vector<KernelVariant<PackFn>> runnable;
    for (const KernelVariant<PackFn> &v : pack_variants())
        if (isa_runs_here(v.isa))
            runnable.push_back(v);
    return runnable;
}

class PackVariant : public testing::TestWithParam<KernelVariant<PackFn>> {};

INSTANTIATE_TEST_SUITE_P(Pack, PackVariant, testing::ValuesIn(runnable_pack_variants()),
                         [](const testing::TestParamInfo<KernelVariant<PackFn>> &variant) {
                             std::string name = variant.param.name;
                             std::replace(name.begin(), name.end(), '/', '_');
                             return name;
                         });

TEST(PackKernel, EntryPointWritesEachRunByTheTable)
{
    for (const PackCase &k : pack_cases) {
        EXPECT_EQ(hex(pack_in_blocks(pack_block, k.plain, nullptr, 1 << 20)), k.packed) << k.name;
        EXPECT_EQ(hex(reference_pack(k.plain)), k.packed) << k.name << " (reference)";
    }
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
        {0xff, 255, "00 ff ff"},
        {'a', 256, "00 61 00 00 01 00 00"},
        {'a', longest_item_run, "00 61 00 ff ff ff 7f"},
    };
    for (auto &k : cases) {
        unsigned char out[7];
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

TEST_P(PackVariant, RunsAcrossChunkEdges)
{
    // A run of every length from 1 to 300 starting at every offset of a 64-byte chunk
    // after literals, in a block long enough for the chunked loops, then literals again.
    for (size_t len = 1; len <= 300; len += len < 140 ? 1 : 37) {
        for (size_t at = 0; at < 140; ++at) {
            std::string in;
            for (size_t k = 0; k < at; ++k)
                in += (char)('c' + k % 2);
            in.append(len, k_run_byte(len));
            for (size_t k = 0; k < 400; ++k)
                in += (char)('c' + k % 2);
            ASSERT_EQ(pack_in_blocks(GetParam().run, in, nullptr, in.size()), reference_pack(in))
                << "run of " << len << " at " << at;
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
        std::vector<unsigned char> out(pack_bound(k.block.size()) + 7);
        size_t m = GetParam().run(st, reinterpret_cast<const unsigned char *>(k.block.data()),
                                  k.block.size(), out.data());
        EXPECT_LE(st.length, longest_item_run) << k.name;
        m += pack_finish(st, out.data() + m);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(out.data()), m)), k.packed) << k.name;
    }
}

TEST(UnpackKernel, ReadsWhatThePackerWrites)
{
    for (const PackCase &k : pack_cases)
        EXPECT_EQ(unpack_whole(bytes(k.packed)), k.plain) << k.name;
}

TEST(UnpackKernel, ReadsTheFormsThePackerNeverWrites)
{
    std::mt19937 gen(5);
    for (const UnpackCase &k : unpack_cases) {
        std::string packed = bytes(k.packed);
        EXPECT_EQ(reference_unpack(packed).plain, k.plain) << k.name << " (reference)";
        for (int cut = 0; cut < 20; ++cut) {
            Unpacked u = unpack_in_blocks(packed, gen, 3, 4);
            EXPECT_EQ(u.plain, k.plain) << k.name;
            EXPECT_FALSE(u.truncated) << k.name;
        }
    }
}

TEST(UnpackKernel, StreamCutAtEveryOffset)
{
    // Cut between items: a correct prefix. Cut inside a run item: what came before it,
    // and the item reported as truncated, with nothing of it put out.
    std::string sample = bytes("00 61 03 62 00 00 01 63 63 00 64 00 2c 01 00 00 65 "
                               "00 66 00 ff ff ff ff 00 67 01 68");
    std::mt19937 gen(9);
    for (size_t cut = 0; cut <= sample.size(); ++cut) {
        std::string prefix = sample.substr(0, cut);
        Decoded want = reference_unpack(prefix);
        Unpacked got = unpack_in_blocks(prefix, gen, 4, 50);
        EXPECT_EQ(got.plain, want.plain) << "cut at " << cut;
        EXPECT_EQ(got.truncated, want.truncated) << "cut at " << cut;
    }
    EXPECT_TRUE(reference_unpack(sample.substr(0, 1)).truncated);
    EXPECT_FALSE(reference_unpack(sample.substr(0, 3)).truncated);
}

TEST(UnpackKernel, LongCountsPutOutAsFarAsTheRoomReaches)
{
    // A count of 2^31 - 1 is a real run; one more reads as negative and stands for nothing.
    std::string packed = bytes("00 71 00 ff ff ff 7f");
    const unsigned char *in = reinterpret_cast<const unsigned char *>(packed.data());
    UnpackState st;
    unsigned char out[1000];
    UnpackStep s = unpack_block(st, in, packed.size(), out, sizeof out);
    EXPECT_EQ(s.consumed, packed.size());
    EXPECT_EQ(s.produced, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), sizeof out), std::string(1000, 'q'));
    EXPECT_TRUE(unpack_pending(st));
    EXPECT_EQ(st.left, (uint64_t)longest_item_run - sizeof out);
    EXPECT_FALSE(unpack_truncated(st));

    packed = bytes("00 71 00 00 00 00 80 61");
    st = UnpackState{};
    s = unpack_block(st, reinterpret_cast<const unsigned char *>(packed.data()), packed.size(), out,
                     sizeof out);
    EXPECT_EQ(s.consumed, packed.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), s.produced), "a");
}

TEST(UnpackKernel, NoLeftoverFromAnEarlierItem)
{
    // A long count after a short run starts from zero, and a count byte of a later item
    // does not pick up the earlier run byte.
    std::string packed = bytes("00 61 00 ff ff ff ff 00 62 00 02 00 00 00 00 63 02");
    EXPECT_EQ(unpack_whole(packed), "bbcc");
}

TEST(RoundTrip, RandomRichInputsInRandomBlocks)
{
    std::mt19937 gen(3);
    for (int round = 0; round < 60; ++round) {
        std::string in = rich_input(gen, gen() % 30000);
        std::string packed = pack_in_blocks(pack_block, in, &gen, 1 + gen() % 4000);
        ASSERT_EQ(packed, reference_pack(in)) << "round " << round;
        Unpacked u = unpack_in_blocks(packed, gen, 1 + gen() % 4000, 1 + gen() % 700);
        ASSERT_EQ(u.plain, in) << "round " << round;
        ASSERT_FALSE(u.truncated);
    }
}

TEST(RoundTrip, OutputRoomsAroundWhatOneChunkCanTake)
{
    // Rooms of a few hundred bytes, where an output that is nearly full has to stop the
    // kernel's wide copies and fills in time; stretches of literals of every length
    // before runs of up to 255 bytes make the most output a chunk's item can need.
    std::mt19937 gen(5);
    std::string in;
    while (in.size() < 40000) {
        for (size_t k = gen() % 64; k > 0; --k)
            in += (char)('a' + in.size() % 2);  // abab...: literals, never a run of three
        in.append(250 + gen() % 6, 'z');
    }
    std::string packed = reference_pack(in);
    for (size_t max_room = 250; max_room <= 700; max_room += 10) {
        Unpacked u = unpack_in_blocks(packed, gen, 1 + gen() % 4000, max_room);
        ASSERT_EQ(u.plain, in) << "rooms up to " << max_room;
    }
}

TEST(RoundTrip, ArbitraryItemStreamsMatchTheReferenceReader)
{
    // Streams built from every item form the reader accepts, packed or not.
    std::mt19937 gen(4);
    const int32_t long_counts[] = {-1, 0, 1, 2, 255, 256, 300, 1000, INT32_MIN};
    for (int round = 0; round < 200; ++round) {
        std::string packed;
        for (int items = (int)(gen() % 30); items > 0; --items) {
            switch (gen() % 3) {
            case 0:
                packed += (char)(1 + gen() % 255);
                break;
            case 1:
                packed += '\0';
                packed += (char)gen();
                packed += (char)(1 + gen() % 255);
                break;
            default: {
                packed += '\0';
                packed += (char)gen();
                packed += '\0';
                uint32_t count = (uint32_t)long_counts[gen() % 9];
                for (int b = 0; b < 4; ++b)
                    packed += (char)(count >> (8 * b));
            }
            }
        }
        Unpacked u = unpack_in_blocks(packed, gen, 1 + gen() % 10, 1 + gen() % 300);
        ASSERT_EQ(u.plain, reference_unpack(packed).plain) << hex(packed);
        ASSERT_FALSE(u.truncated);
    }
}

}  // namespace
