// Every unpacking variant this processor runs, and the entry point that picks among them,
// against the plain reader: the tables of the format's cases, packed streams of every
// item form, dense and sparse, cut into blocks anywhere and put out into rooms of every
// small size, with guard bytes after the room that must come through untouched.
#include "kernel_param.h"
#include "pack.h"
#include "rle_reference.h"
#include "runnable.h"
#include "unpack.h"

#include <gtest/gtest.h>

#include <vector>

using namespace rle_test;

namespace {

struct Unpacked {
    std::string plain;
    bool truncated = false;
    bool ok = true;  // false after an overrun or a call that made no progress
};

// Unpacks in blocks of sizes from `block_size` and into rooms from `room_size` (each
// called once per block or call), as rlexpand does: every byte of a block is used, and
// nothing is pending, before the next block.
template <class BlockSize, class RoomSize>
Unpacked unpack_in_blocks(UnpackFn *run, const std::string &packed, BlockSize block_size,
                          RoomSize room_size, size_t max_room)
{
    constexpr size_t guard = 512;
    constexpr unsigned char guard_byte = 0xA5;
    std::vector<unsigned char> area(max_room + guard, guard_byte);
    const unsigned char *in = reinterpret_cast<const unsigned char *>(packed.data());
    // A kernel that misreads the items may put out far more than they stand for, or
    // never stop: that ends the run.
    const size_t most = reference_unpack(packed).plain.size();
    UnpackState st;
    Unpacked u;
    size_t i = 0;
    do {
        size_t n = std::min(packed.size() - i, block_size());
        // A block of exactly n bytes, so that a read past its end is caught by the
        // sanitizers.
        std::vector<unsigned char> block(in + i, in + i + n);
        size_t used = 0;
        do {
            size_t room = room_size();
            unsigned char *out = area.data() + max_room - room;
            UnpackStep s = run(st, block.data() + used, n - used, out, room);
            for (size_t g = 0; g < guard; ++g)
                if (out[room + g] != guard_byte) {
                    ADD_FAILURE() << "written past an output room of " << room;
                    u.ok = false;
                    return u;
                }
            if (s.produced > room || s.consumed > n - used ||
                (s.consumed == 0 && s.produced == 0 && (used < n || unpack_pending(st)))) {
                ADD_FAILURE() << "consumed " << s.consumed << " of " << n - used << ", produced "
                              << s.produced << " into " << room;
                u.ok = false;
                return u;
            }
            used += s.consumed;
            u.plain.append(reinterpret_cast<char *>(out), s.produced);
            if (u.plain.size() > most) {
                ADD_FAILURE() << "put out more than the " << most << " bytes the stream stands for";
                u.ok = false;
                return u;
            }
        } while (used < n || unpack_pending(st));
        i += n;
    } while (i < packed.size());
    u.truncated = unpack_truncated(st);
    return u;
}

// Packed streams built item by item. In a dense stream most items are short runs with
// a few literals between them; in a sparse one, long stretches of literals. Zero run
// bytes, long runs of every kind of count and short counts of 1 and 2, which the
// packer never writes, are mixed into both.
std::string item_stream(std::mt19937 &gen, size_t size, bool dense)
{
    static const int32_t long_counts[] = {
        INT32_MIN, -1, 0, 1, 2, 64, 65, short_run_limit, short_run_limit + 1, 300, 5000};
    std::string s;
    while (s.size() < size) {
        unsigned kind = gen() % 100;
        if (kind < (dense ? 60u : 10u)) {
            s += (char)escape_byte;
            s += gen() % 4 == 0 ? '\0' : (char)gen();
            unsigned count = gen() % 4 == 0 ? 1 + gen() % short_run_limit : 1 + gen() % 40;
            s += (char)count;
        } else if (kind < (dense ? 64u : 12u)) {
            s += (char)escape_byte;
            s += gen() % 3 == 0 ? '\0' : (char)gen();
            s += '\0';
            uint32_t count = (uint32_t)long_counts[gen() % std::size(long_counts)];
            for (int b = 0; b < 4; ++b)
                s += (char)(count >> (8 * b));
        } else {
            size_t literals = dense ? gen() % 20 : gen() % 400;
            for (size_t k = 0; k < literals; ++k)
                s += (char)(1 + gen() % 255);
        }
    }
    return s;
}

// Blocks and rooms of random sizes from 1 to max_block and max_room.
Unpacked unpack_in_random_blocks(UnpackFn *run, const std::string &packed, std::mt19937 &gen,
                                 size_t max_block, size_t max_room)
{
    return unpack_in_blocks(
        run, packed, [&] { return 1 + gen() % max_block; }, [&] { return 1 + gen() % max_room; },
        max_room);
}

class UnpackVariant : public testing::TestWithParam<KernelVariant<UnpackFn>> {};

TEST_P(UnpackVariant, ItemStreamsInRandomBlocksAndRooms)
{
    std::mt19937 gen(21);
    for (int round = 0; round < 120; ++round) {
        bool dense = round % 2 == 0;
        std::string packed = item_stream(gen, 1 + gen() % 20000, dense);
        Decoded want = reference_unpack(packed);
        size_t max_block = round % 3 == 0 ? 8 : 1 + gen() % 6000;
        size_t max_room = round % 5 == 0 ? 16 : 1 + gen() % 2000;
        Unpacked got = unpack_in_blocks(
            GetParam().run, packed, [&] { return 1 + gen() % max_block; },
            [&] { return 1 + gen() % max_room; }, max_room);
        ASSERT_TRUE(got.ok) << "round " << round;
        ASSERT_EQ(got.plain, want.plain) << "round " << round << (dense ? " dense" : " sparse");
        ASSERT_EQ(got.truncated, want.truncated) << "round " << round;
    }
}

TEST_P(UnpackVariant, EverySmallOutputRoom)
{
    // One fixed room for the whole stream, for every size up to beyond what the bulk
    // loop asks to have ahead: the last bytes of each room are where an overrun shows.
    std::mt19937 gen(8);
    std::string packed = item_stream(gen, 6000, true) + item_stream(gen, 6000, false);
    Decoded want = reference_unpack(packed);
    for (size_t room = 1; room <= 1100; room += room < 450 ? 1 : 7) {
        Unpacked got = unpack_in_blocks(
            GetParam().run, packed, [&] { return packed.size(); }, [&] { return room; }, room);
        ASSERT_TRUE(got.ok) << "room " << room;
        ASSERT_EQ(got.plain, want.plain) << "room " << room;
    }
}

TEST_P(UnpackVariant, StreamCutAtEveryOffset)
{
    // Every prefix, fed whole and in blocks of one to three bytes: a long count may
    // arrive a byte at a time, and a cut inside an item is reported with nothing of that
    // item put out.
    std::mt19937 gen(2);
    std::string packed = bytes("00 61 03 62 00 00 01 63 63 00 64 00 2c 01 00 00 65 "
                               "00 66 00 ff ff ff ff 00 67 01 68 00 00 00 00 01 00 00 "
                               "00 00 02 00 69 00 00 00 00 00 6a") +
                         item_stream(gen, 400, true);
    for (size_t cut = 0; cut <= packed.size(); ++cut) {
        std::string prefix = packed.substr(0, cut);
        Decoded want = reference_unpack(prefix);
        for (size_t max_block : {prefix.size() + 1, size_t{3}}) {
            Unpacked got = unpack_in_blocks(
                GetParam().run, prefix, [&] { return 1 + gen() % max_block; },
                [&] { return 1 + gen() % 700; }, 700);
            ASSERT_TRUE(got.ok) << "cut at " << cut;
            ASSERT_EQ(got.plain, want.plain) << "cut at " << cut;
            ASSERT_EQ(got.truncated, want.truncated) << "cut at " << cut;
        }
    }
}

TEST_P(UnpackVariant, WhatThePackerWritesInLargeBlocks)
{
    // Plain streams like the benchmark's, packed, then read in blocks and rooms of the
    // size rlexpand uses, so that the bulk loops do nearly all of the work.
    std::mt19937 gen(17);
    for (int round = 0; round < 12; ++round) {
        std::string plain;
        size_t mean = round % 4 == 0 ? 1 : round % 4 == 1 ? 4 : round % 4 == 2 ? 16 : 300;
        while (plain.size() < 600000) {
            size_t len = 1 + gen() % (2 * mean);
            plain.append(len, gen() % 5 == 0 ? '\0' : (char)gen());
        }
        std::string packed = reference_pack(plain);
        Unpacked got = unpack_in_blocks(
            GetParam().run, packed, [&] { return 1 + gen() % (256 << 10); },
            [] { return size_t{256 << 10}; }, 256 << 10);
        ASSERT_TRUE(got.ok) << "round " << round;
        ASSERT_TRUE(got.plain == plain) << "round " << round << ", runs of mean " << mean;
        ASSERT_FALSE(got.truncated);
    }
}

TEST_P(UnpackVariant, ALongRunIsPendingUntilAllOfItIsOut)
{
    // 100000 bytes q, then "e", into rooms of 1000: pending after every call but the
    // last of the run, and the next item comes after it.
    std::string packed = bytes("00 71 00 a0 86 01 00 65");
    const unsigned char *in = reinterpret_cast<const unsigned char *>(packed.data());
    UnpackState st;
    unsigned char out[1000];
    UnpackStep s = GetParam().run(st, in, packed.size(), out, sizeof out);
    EXPECT_EQ(s.consumed, 7u);
    size_t qs = s.produced, calls = 1;
    while (unpack_pending(st)) {
        EXPECT_FALSE(unpack_truncated(st));
        s = GetParam().run(st, in + long_item_size, 0, out, sizeof out);
        ASSERT_EQ(s.produced, sizeof out);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), s.produced),
                  std::string(sizeof out, 'q'));
        qs += s.produced;
        ++calls;
    }
    EXPECT_EQ(qs, 100000u);
    EXPECT_EQ(calls, 100u);
    s = GetParam().run(st, in + long_item_size, 1, out, sizeof out);
    EXPECT_EQ(s.consumed, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), s.produced), "e");
    EXPECT_FALSE(unpack_pending(st));
    EXPECT_FALSE(unpack_truncated(st));
}

TEST_P(UnpackVariant, ReadsWhatThePackerWrites)
{
    std::mt19937 gen(1);
    for (const PackCase &k : pack_cases) {
        Unpacked got =
            unpack_in_random_blocks(GetParam().run, bytes(k.packed), gen, 1 << 16, 1 << 16);
        ASSERT_TRUE(got.ok) << k.name;
        EXPECT_EQ(got.plain, k.plain) << k.name;
        EXPECT_FALSE(got.truncated) << k.name;
    }
}

TEST_P(UnpackVariant, ReadsTheFormsThePackerNeverWrites)
{
    std::mt19937 gen(5);
    for (const UnpackCase &k : unpack_cases) {
        std::string packed = bytes(k.packed);
        EXPECT_EQ(reference_unpack(packed).plain, k.plain) << k.name << " (reference)";
        for (int cut = 0; cut < 20; ++cut) {
            Unpacked got = unpack_in_random_blocks(GetParam().run, packed, gen, 3, 4);
            ASSERT_TRUE(got.ok) << k.name;
            EXPECT_EQ(got.plain, k.plain) << k.name;
            EXPECT_FALSE(got.truncated) << k.name;
        }
    }
}

TEST_P(UnpackVariant, LongCountsPutOutAsFarAsTheRoomReaches)
{
    // A count of 2^31 - 1 is a real run; one more reads as negative and stands for nothing.
    std::string packed = bytes("00 71 00 ff ff ff 7f");
    UnpackState st;
    unsigned char out[1000];
    UnpackStep s = GetParam().run(st, reinterpret_cast<const unsigned char *>(packed.data()),
                                  packed.size(), out, sizeof out);
    EXPECT_EQ(s.consumed, packed.size());
    EXPECT_EQ(s.produced, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), sizeof out), std::string(1000, 'q'));
    EXPECT_TRUE(unpack_pending(st));
    EXPECT_EQ(st.left, (uint64_t)longest_item_run - sizeof out);
    EXPECT_FALSE(unpack_truncated(st));

    packed = bytes("00 71 00 00 00 00 80 61");
    st = UnpackState{};
    s = GetParam().run(st, reinterpret_cast<const unsigned char *>(packed.data()), packed.size(),
                       out, sizeof out);
    EXPECT_EQ(s.consumed, packed.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), s.produced), "a");
}

TEST_P(UnpackVariant, NoLeftoverFromAnEarlierItem)
{
    // A long count after a short run starts from zero, and a count byte of a later item
    // does not pick up the earlier run byte.
    std::mt19937 gen(6);
    std::string packed = bytes("00 61 00 ff ff ff ff 00 62 00 02 00 00 00 00 63 02");
    for (size_t max_block : {packed.size(), size_t{1}, size_t{3}}) {
        Unpacked got = unpack_in_random_blocks(GetParam().run, packed, gen, max_block, 1 << 16);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.plain, "bbcc") << "blocks up to " << max_block;
    }
}

TEST_P(UnpackVariant, RoundTripOfRandomRichInputs)
{
    std::mt19937 gen(3);
    for (int round = 0; round < 60; ++round) {
        std::string in = rich_input(gen, gen() % 30000);
        std::string packed = reference_pack(in);
        Unpacked got =
            unpack_in_random_blocks(GetParam().run, packed, gen, 1 + gen() % 4000, 1 + gen() % 700);
        ASSERT_TRUE(got.ok) << "round " << round;
        ASSERT_EQ(got.plain, in) << "round " << round;
        ASSERT_FALSE(got.truncated);
    }
}

TEST_P(UnpackVariant, OutputRoomsAroundWhatOneChunkCanTake)
{
    // Rooms of a few hundred bytes, where an output that is nearly full has to stop the
    // kernel's wide copies and fills in time; stretches of literals of every length
    // before runs of up to short_run_limit bytes make the most output a chunk's item can
    // need.
    std::mt19937 gen(5);
    std::string in;
    while (in.size() < 40000) {
        for (size_t k = gen() % 64; k > 0; --k)
            in += (char)('a' + in.size() % 2);  // abab...: literals, never a run of three
        in.append(short_run_limit - 5 + gen() % 6, 'z');
    }
    std::string packed = reference_pack(in);
    for (size_t max_room = 250; max_room <= 700; max_room += 10) {
        Unpacked got =
            unpack_in_random_blocks(GetParam().run, packed, gen, 1 + gen() % 4000, max_room);
        ASSERT_TRUE(got.ok) << "rooms up to " << max_room;
        ASSERT_EQ(got.plain, in) << "rooms up to " << max_room;
    }
}

TEST_P(UnpackVariant, ArbitraryItemStreamsMatchTheReferenceReader)
{
    // Streams built from every item form the reader accepts, packed or not, in tiny
    // blocks.
    std::mt19937 gen(4);
    const int32_t long_counts[] = {-1,  0,    1,        2, short_run_limit, short_run_limit + 1,
                                   300, 1000, INT32_MIN};
    for (int round = 0; round < 200; ++round) {
        std::string packed;
        for (int items = (int)(gen() % 30); items > 0; --items) {
            switch (gen() % 3) {
            case 0:
                packed += (char)(1 + gen() % 255);
                break;
            case 1:
                packed += (char)escape_byte;
                packed += (char)gen();
                packed += (char)(1 + gen() % short_run_limit);
                break;
            default: {
                packed += (char)escape_byte;
                packed += (char)gen();
                packed += '\0';
                uint32_t count = (uint32_t)long_counts[gen() % std::size(long_counts)];
                for (int b = 0; b < 4; ++b)
                    packed += (char)(count >> (8 * b));
            }
            }
        }
        Unpacked got =
            unpack_in_random_blocks(GetParam().run, packed, gen, 1 + gen() % 10, 1 + gen() % 300);
        ASSERT_TRUE(got.ok) << hex(packed);
        ASSERT_EQ(got.plain, reference_unpack(packed).plain) << hex(packed);
        ASSERT_FALSE(got.truncated);
    }
}

INSTANTIATE_TEST_SUITE_P(Here, UnpackVariant,
                         testing::ValuesIn(runnable_variants_and_entry(unpack_variants(),
                                                                       unpack_block,
                                                                       unpack_block_isa())),
                         variant_test_name<UnpackFn>);

TEST(UnpackVariants, TheTableNamesEachPathOfEachInstructionSet)
{
    std::vector<std::string> names;
    for (const KernelVariant<UnpackFn> &k : unpack_variants())
        names.push_back(k.name);
    std::vector<std::string> expected;
    for (size_t k = 0; k < isa_count; ++k) {
        const IsaInfo &isa = isa_info(Isa(k));
        if (isa.built) {
            expected.push_back(std::string(isa.name) + "/sparse");
            expected.push_back(std::string(isa.name) + "/dense");
        }
    }
    EXPECT_EQ(names.front(), "portable/sparse");
    EXPECT_EQ(names, expected);
}

}  // namespace
