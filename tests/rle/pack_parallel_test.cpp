// Packing in pieces joined in order gives exactly the bytes of the plain one-byte-at-a-
// time packer, wherever the cuts fall; and so does rlepack's threaded loop itself, run
// on its own threads over a file on descriptor 0.
#include "pack_parallel.h"
#include "rle_reference.h"
#include "run.h"
#include "threaded_pack.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <vector>

using namespace rle_test;

namespace {

// Packs in on rlepack's threaded loop, three workers, in pieces of `piece` bytes from a
// pending run, then closes the last run.
std::string pack_pieces(const std::string &in, size_t piece, PackState start = {})
{
    ThreadedRun run = pack_on_threads(in, 0, 3, piece, start);
    EXPECT_LE(run.carry.length, longest_item_run);
    EXPECT_EQ(run.offset, (off_t)in.size());
    return run.packed;
}

std::string runs(std::initializer_list<std::pair<char, size_t>> list)
{
    std::string s;
    for (auto [c, n] : list)
        s.append(n, c);
    return s;
}

struct PieceCase {
    const char *name;
    std::string plain;
    std::vector<size_t> pieces;  // piece sizes tried
};

std::vector<size_t> sizes_up_to(size_t n)
{
    std::vector<size_t> v;
    for (size_t i = 1; i <= n; i++)
        v.push_back(i);
    return v;
}

}  // namespace

TEST(PackPieces, GivesThePlainPackersBytes)
{
    std::mt19937 gen(17);
    std::string rich = rich_input(gen, 20000);
    const PieceCase cases[] = {
        // Every cut falls inside some run, at its first, middle and last byte.
        {"runs across every cut",
         runs({{'a', 1},
               {'b', 2},
               {'\0', 1},
               {'c', 3},
               {'x', 5},
               {'\0', 2},
               {'d', 7},
               {'e', 1},
               {'\0', 4},
               {'f', 2}}),
         sizes_up_to(30)},
        {"a run longer than a piece",
         runs({{'q', 1}, {'r', 1000}, {'s', 2}}),
         {1, 7, 64, 999, 1000}},
        {"a run of 256 over cuts", runs({{'a', 2}, {'b', 256}, {'a', 2}}), {3, 128, 255, 256}},
        {"all zeros", std::string(5000, '\0'), {1, 2, 3, 100, 4999, 5000, 6000}},
        {"a last piece of 1 byte", rich.substr(0, 4097), {4096, 2048, 1024, 3, 2}},
        {"one byte", "z", {1, 2}},
        {"edge lengths", rich, {1, 5, 255, 256, 257, 1000, 65536}},
    };
    for (const PieceCase &c : cases) {
        std::string want = reference_pack(c.plain);
        for (size_t piece : c.pieces)
            EXPECT_EQ(hex(pack_pieces(c.plain, piece)), hex(want))
                << c.name << ", pieces of " << piece;
    }
}

TEST(PackPieces, ARunPastTheLongestItemIsSplitAsPackBlockSplitsIt)
{
    // The pending run already holds all but three of the longest item; eight more bytes
    // of it come in pieces, so the run reaches longest_item_run + 5 across a cut.
    const int64_t before = (int64_t)longest_item_run - 3;
    std::string more = std::string(8, 'a') + "bb";
    for (size_t piece : {1, 2, 3, 4, 8, 9, 10}) {
        PackState start{'a', (uint64_t)before};
        std::string want = reference_pack_from('a', before, more);
        EXPECT_EQ(hex(pack_pieces(more, piece, start)), hex(want)) << "pieces of " << piece;
    }
    // The same with the run closed exactly at the longest item, and one byte past it.
    for (size_t extra : {3, 4}) {
        std::string in = std::string(extra, 'a') + "c";
        PackState start{'a', (uint64_t)before};
        EXPECT_EQ(hex(pack_pieces(in, 1, start)), hex(reference_pack_from('a', before, in)))
            << extra << " more";
    }
}

TEST(PackPieces, APieceOnItsOwnDependsOnNothingElse)
{
    // Packed apart in any order and joined in order, the pieces give the whole.
    std::mt19937 gen(3);
    std::string plain = rich_input(gen, 50000);
    const size_t piece = 777;
    size_t count = (plain.size() + piece - 1) / piece;
    std::vector<PackedPiece> packed(count);
    std::vector<std::vector<unsigned char>> bodies(count);
    for (size_t i = count; i-- > 0;) {  // backwards, as no writer would
        size_t n = std::min(piece, plain.size() - i * piece);
        bodies[i].resize(piece_bound(n));
        packed[i] = pack_piece(reinterpret_cast<const unsigned char *>(plain.data()) + i * piece, n,
                               bodies[i].data());
    }
    std::string got;
    PackState carry;
    for (size_t i = 0; i < count; i++) {
        unsigned char head[join_bound];
        got.append(reinterpret_cast<char *>(head), join_piece(carry, packed[i], head));
        got.append(reinterpret_cast<char *>(bodies[i].data()), packed[i].body_size);
    }
    unsigned char tail[7];
    got.append(reinterpret_cast<char *>(tail), pack_finish(carry, tail));
    EXPECT_EQ(got, reference_pack(plain));
}

namespace {

// What pack_block and pack_finish make of in, in one block.
std::string serial_pack(const std::string &in)
{
    std::vector<unsigned char> out(pack_bound(in.size()) + long_item_size);
    PackState st;
    size_t k =
        pack_block(st, reinterpret_cast<const unsigned char *>(in.data()), in.size(), out.data());
    k += pack_finish(st, out.data() + k);
    return std::string(reinterpret_cast<char *>(out.data()), k);
}

}  // namespace

TEST(PackPieces, RlepacksThreadsGiveTheSerialBytes)
{
    // Runs that go on across every cut of a mebibyte piece, between varied bytes.
    std::mt19937 gen(29);
    const size_t mib = threads_piece_size;
    std::string plain = rich_input(gen, 4 * mib);
    for (size_t cut = mib; cut < plain.size(); cut += mib)
        plain.replace(cut - 300, 600, 600, 'r');
    struct Case {
        const char *name;
        size_t size;
        off_t start;  // descriptor 0's offset as the loop begins
    };
    const Case cases[] = {
        {"3 MiB - 1", 3 * mib - 1, 0},
        {"3 MiB", 3 * mib, 0},
        {"3 MiB + 1: a last piece of 1 byte", 3 * mib + 1, 0},
        {"1 MiB + 1 from offset 1", mib + 2, 1},
        {"3 MiB from offset 12345", 3 * mib + 12345, 12345},
        {"from offset 1 MiB", 3 * mib, (off_t)mib},
    };
    for (const Case &c : cases) {
        std::string file = plain.substr(0, c.size);
        std::string want = serial_pack(file.substr((size_t)c.start));
        for (int workers = 1; workers <= piece_mappers; workers++) {
            ThreadedRun run = pack_on_threads(file, c.start, workers, mib);
            EXPECT_TRUE(run.packed == want)
                << c.name << ", " << workers << " workers: " << run.packed.size() << " bytes, not "
                << want.size();
            EXPECT_EQ(run.offset, (off_t)c.size) << c.name << ", " << workers << " workers";
        }
    }
}
