// The unpacker on pieces: the cut finder's boundaries are exact item boundaries of the
// stream wherever the cut falls, or none; the threaded unpacker gives the serial one's
// bytes, truncation and end state whatever the pieces and buffers; and rlexpand on a
// big file, as a user runs it, gives the same bytes, message and descriptor offset.
#include "input_source.h"
#include "overlapped_output.h"
#include "rle_reference.h"
#include "run.h"
#include "thread_policy.h"
#include "unpack_cuts.h"
#include "unpack_threads.h"
#include "worker_threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace rle_test;

namespace {

const unsigned char *data_of(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// A stream given as its items, and the offsets where its items start.
struct Items {
    std::string bytes;
    std::set<size_t> starts;
};

Items items_of(std::initializer_list<std::string> list)
{
    Items it;
    for (const std::string &item : list) {
        it.starts.insert(it.bytes.size());
        it.bytes += item;
    }
    it.starts.insert(it.bytes.size());
    return it;
}

std::string long_item(char byte, int32_t count)
{
    std::string s = {'\0', byte, '\0'};
    for (int b = 0; b < 4; b++)
        s += (char)((uint32_t)count >> (8 * b));
    return s;
}

std::string short_item(char byte, unsigned char count)
{
    return {'\0', byte, (char)count};
}

// Items of every kind in a random order, counts zero and negative among them.
Items mixed_items(unsigned seed, size_t count)
{
    std::mt19937 gen(seed);
    Items it;
    for (size_t i = 0; i < count; i++) {
        it.starts.insert(it.bytes.size());
        switch (gen() % 6) {
        case 0:
            it.bytes += short_item((char)gen(), (unsigned char)(1 + gen() % 255));
            break;
        case 1: {
            const int32_t counts[] = {0, -1, -2147483647 - 1, 256, 3000, 70000};
            it.bytes += long_item((char)(gen() % 3), counts[gen() % 6]);
            break;
        }
        default:
            it.bytes += (char)(1 + gen() % 255);
        }
    }
    it.starts.insert(it.bytes.size());
    return it;
}

struct CutCase {
    const char *name;
    Items stream;
    bool all_meet;  // every cut with 4 KiB after it finds a boundary
};

}  // namespace

TEST(CutFinder, FindsOnlyTrueItemBoundariesFromEveryOffset)
{
    const CutCase cases[] = {
        {"literals", items_of({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}), true},
        {"short runs between literals",
         items_of({"a", short_item('b', 9), "c", short_item('\0', 1), "d", "e", "f", "g", "h", "i",
                   "j", "k", "l"}),
         false},
        {"zero and negative counts",
         items_of({"a", long_item('b', 0), "c", long_item('d', -1), "e", long_item('\0', -5), "f",
                   "g", "h", "i", "j", "k", "l", "m"}),
         false},
        {"mixed, 1", mixed_items(1, 3000), false},
        {"mixed, 2", mixed_items(2, 3000), false},
    };
    for (const CutCase &c : cases) {
        const std::string &s = c.stream.bytes;
        size_t found = 0;
        // Every cut at each offset 0..6 from every item start, and every other one.
        for (size_t cut = 0; cut + 6 <= s.size(); cut++) {
            size_t q = meeting_boundary(data_of(s), s.size(), cut);
            if (q == no_boundary)
                continue;
            found++;
            EXPECT_GE(q, cut + 6) << c.name << ", cut " << cut;
            EXPECT_LE(q, cut + cut_search_reach) << c.name << ", cut " << cut;
            EXPECT_TRUE(c.stream.starts.count(q)) << c.name << ", cut " << cut << " gave " << q;
        }
        EXPECT_GT(found, 0u) << c.name;
        if (c.all_meet) {
            EXPECT_EQ(found, s.size() - 5) << c.name;
        }
    }
}

TEST(CutFinder, MeetsWithinAFewBytesOnMixedStreams)
{
    Items it = mixed_items(3, 20000);
    const std::string &s = it.bytes;
    size_t worst = 0, dropped = 0;
    for (size_t cut = 0; cut + cut_search_span < s.size(); cut += 97) {
        size_t q = meeting_boundary(data_of(s), s.size(), cut);
        if (q == no_boundary)
            dropped++;
        else
            worst = std::max(worst, q - cut);
    }
    EXPECT_EQ(dropped, 0u);
    EXPECT_LT(worst, 200u);
}

TEST(CutFinder, BackToBackLongRunsNeverMeet)
{
    struct {
        const char *name;
        std::string item;
    } cases[] = {
        {"all zeros (long runs of count 0)", std::string(7, '\0')},
        {"a bomb: runs of 2^30 bytes", long_item('A', 1 << 30)},
        {"a bomb of the zero byte", long_item('\0', 1 << 30)},
    };
    for (const auto &c : cases) {
        std::string s;
        for (int i = 0; i < 2000; i++)
            s += c.item;
        for (size_t cut = 0; cut < 64; cut++)
            EXPECT_EQ(meeting_boundary(data_of(s), s.size(), cut), no_boundary)
                << c.name << ", cut " << cut;
    }
}

TEST(CutFinder, AtTheBufferEnd)
{
    struct {
        const char *name;
        std::string bytes;
        size_t cut;
        size_t want;
    } cases[] = {
        // All seven parses end exactly at the end: the end is where they meet.
        {"literals to the end", "abcdefg", 1, 7},
        {"literals to the end, later cut", "abcdefghij", 4, 10},
        // A short run whose count byte is past the end: the parse cannot go on.
        {"a run cut just past the cut", std::string("abcdefg") + '\0' + 'a', 3, no_boundary},
        {"a long run cut short", "abcdefgh" + long_item('z', 9).substr(0, 5), 7, no_boundary},
        // Meeting before the cut's bytes run out is meeting, whatever follows.
        {"a run cut short after the meeting", "abcdefgh" + long_item('z', 9).substr(0, 5), 2, 8},
        {"fewer than seven bytes after the cut", "abcdefgh", 3, no_boundary},
        {"the cut past the end", "abc", 5, no_boundary},
    };
    for (const auto &c : cases)
        EXPECT_EQ(meeting_boundary(data_of(c.bytes), c.bytes.size(), c.cut), c.want) << c.name;

    // A piece whose boundary would be the end of the stream is joined to the one before.
    std::string lit = "abcdefghij";
    EXPECT_EQ(piece_start_after_cut(data_of(lit), 6, 1000), no_boundary);
    EXPECT_EQ(piece_start_after_cut(data_of(lit), 8, 1000), 6u);
    std::string more(100, 'q');
    EXPECT_EQ(piece_start_after_cut(data_of(more), more.size(), 1000), 6u);
    // It must come before the next cut, so a piece of 6 bytes or less never starts.
    EXPECT_EQ(piece_start_after_cut(data_of(more), more.size(), 6), no_boundary);
    EXPECT_EQ(piece_start_after_cut(data_of(more), more.size(), 7), 6u);
}

namespace {

// Writes `packed` after `skip` bytes of junk to a file, opens it at that offset and
// unpacks it with the threads on `plan` and then serially, as rlexpand does; returns
// what came out, whether it ended inside an item, and the descriptor's offset after.
struct Threaded {
    std::string out;
    bool truncated;
    bool ran;
    off_t offset;
};

Threaded unpack_file(const std::string &dir, const std::string &junk, const std::string &packed,
                     const UnpackPlan &plan)
{
    write_file(dir + "/in", junk + packed);
    int in = open((dir + "/in").c_str(), O_RDONLY);
    int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    lseek(in, (off_t)junk.size(), SEEK_SET);
    static unsigned char buf[1 << 16], room[1 << 16];
    start_output(out, room, sizeof room);
    InputSource input = open_input(in);
    UnpackState item;
    Threaded t;
    t.ran = unpack_mapped_on_threads(input, item, plan);
    for (InputBlock b; (b = next_block(input, buf, sizeof buf)).size > 0;) {
        size_t used = 0;
        do {
            UnpackStep step = unpack_block(item, b.data + used, b.size - used, room, sizeof room);
            used += step.consumed;
            EXPECT_EQ(write(out, room, step.produced), (ssize_t)step.produced);
        } while (used < b.size || unpack_pending(item));
    }
    finish_output();
    t.truncated = unpack_truncated(item);
    t.offset = lseek(in, 0, SEEK_CUR);
    close(in);
    close(out);
    t.out = read_file(dir + "/out");
    return t;
}

std::string repeat(const std::string &s, size_t times)
{
    std::string r;
    for (size_t i = 0; i < times; i++)
        r += s;
    return r;
}

}  // namespace

TEST(ThreadedUnpack, GivesTheSerialBytesWhateverThePieces)
{
    std::mt19937 gen(5);
    std::string rich = reference_pack(rich_input(gen, 60000));
    std::string mixed = mixed_items(7, 8000).bytes;
    std::string bomb = repeat(long_item('B', 300000) + "x", 3);
    struct {
        const char *name;
        std::string packed;
    } streams[] = {
        {"a packed rich input", rich},
        {"items of every kind, zero and negative counts", mixed},
        {"truncated inside a short run", rich + std::string(1, '\0') + "a"},
        {"truncated inside a long run", mixed + long_item('c', 5).substr(0, 4)},
        {"a bomb: runs far larger than the buffers", bomb + rich.substr(0, 5000) + bomb},
        {"back-to-back long runs, no cut meets", repeat(long_item('\0', 0), 3000) + "end"},
        {"one byte", "z"},
    };
    // Tiny pieces share wide windows, so that the mappings stay few.
    const UnpackPlan plans[] = {
        {1, 64, 4096, 4},       {7, 100, 1024, 4},   {8, 16, 512, 2},
        {100, 4096, 7, 4},      {4096, 65536, 1, 3}, {5000, 300, 2, 4},
        {65536, 1 << 20, 2, 4}, {0, 1 << 20, 0, 4},  // chosen from the stream
    };
    std::string dir = make_temp_dir();
    for (const auto &s : streams) {
        Decoded want = reference_unpack(s.packed);
        for (const UnpackPlan &p : plans) {
            for (const std::string &junk : {std::string(), std::string(12345, '\0')}) {
                Threaded got = unpack_file(dir, junk, s.packed, p);
                std::string what =
                    std::string(s.name) + ", pieces of " + std::to_string(p.piece_size) + ", out " +
                    std::to_string(p.out_size) + ", skip " + std::to_string(junk.size());
                EXPECT_TRUE(got.ran) << what;
                EXPECT_TRUE(got.out == want.plain)
                    << what << ": " << got.out.size() << " bytes, not " << want.plain.size();
                EXPECT_EQ(got.truncated, want.truncated) << what;
                EXPECT_EQ(got.offset, (off_t)(junk.size() + s.packed.size())) << what;
            }
        }
    }
}

TEST(ThreadedUnpack, NothingMappedLeftRunsNoThread)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/in", "abc");
    int in = open((dir + "/in").c_str(), O_RDONLY);
    lseek(in, 3, SEEK_SET);
    InputSource input = open_input(in);
    UnpackState item;
    EXPECT_FALSE(unpack_mapped_on_threads(input, item, {64, 64, 1, 4}));
    close(in);
}

namespace {

// A packed block of whole items, and the 1 MiB it unpacks to: mostly random bytes, one
// item in 64 a run, so that it packs to about its own size and a few hundred MiB of it
// unpack to no more.
struct Block {
    std::string packed, plain;
};

const Block &big_block()
{
    static const Block block = [] {
        std::mt19937 gen(9);
        Block b;
        while (b.plain.size() < (1 << 20)) {
            unsigned r = gen();
            if (r % 64 == 0)
                b.plain.append(1 + (r >> 8) % 300, (char)(r >> 4));
            else
                b.plain += (char)(r >> 8);
        }
        b.plain.resize(1 << 20);
        b.packed = reference_pack(b.plain);
        return b;
    }();
    return block;
}

}  // namespace

TEST(RlexpandBig, GivesTheSameBytesMessageAndOffsetOnThreadsAndWithout)
{
    // Junk already read from standard input, then enough blocks for the threads, and a
    // stream cut inside an item: what the tool leaves unread, cat shows after it.
    const Block &b = big_block();
    size_t copies = threads_from(ByteTool::unpack) / b.packed.size() + 8;
    std::string dir = make_temp_dir();
    {
        std::string junk(12345, '\x7f');
        int fd = open((dir + "/input").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(write(fd, junk.data(), junk.size()), (ssize_t)junk.size());
        for (size_t i = 0; i < copies; i++)
            ASSERT_EQ(write(fd, b.packed.data(), b.packed.size()), (ssize_t)b.packed.size());
        ASSERT_EQ(write(fd, "\0a", 2), 2);
        close(fd);
    }
    // The threads run into /dev/null, a sink that takes what they write at once; their
    // bytes are the driver tests' to check. With no thread to be had, into a file.
    for (bool threads : {true, false}) {
        std::string script = threads ? "dd bs=12345 count=1 of=/dev/null 2>/dev/null; "
                                       "\"$0\" >/dev/null; echo \" $?\"; cat"
                                     : "dd bs=12345 count=1 of=/dev/null 2>/dev/null; "
                                       "\"$0\"; echo \" $?\"; cat";
        Invocation how{.args = {"sh", "-c", script, tool("rlexpand")},
                       .program = "/bin/sh",
                       .stdin_path = dir + "/input",
                       .stdout_path = dir + "/out"};
        if (!threads)
            how.extra_env = preload_env("no_threads");
        how.extra_env.push_back("NO_THREADS_LOG=" + dir + "/log");
        unlink((dir + "/log").c_str());
        Result r = run(how);
        const char *what = threads ? "on threads" : "with no thread to be had";
        EXPECT_TRUE(r.exited && r.status == 0) << what;
        EXPECT_EQ(r.err, "Flux comprimit truncat\n") << what;
        if (threads) {
            EXPECT_EQ(read_file(dir + "/out"), " 1\n")
                << what << ": status, then nothing left unread";
            continue;
        }
        int fd = open((dir + "/out").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string got(b.plain.size(), '\0');
        size_t same = 0;
        for (size_t i = 0; i < copies; i++) {
            ssize_t n = pread(fd, got.data(), got.size(), (off_t)(i * got.size()));
            same += n == (ssize_t)got.size() && got == b.plain ? 1 : 0;
        }
        struct stat st;
        fstat(fd, &st);
        std::string tail(3, '\0');
        ssize_t n = pread(fd, tail.data(), 3, (off_t)(copies * b.plain.size()));
        close(fd);
        EXPECT_EQ(same, copies) << what;
        EXPECT_EQ(n, 3) << what;
        EXPECT_EQ(tail, " 1\n") << what << ": status, then nothing left unread";
        EXPECT_EQ((size_t)st.st_size, copies * b.plain.size() + 3) << what;
        if (!threads && usable_processors() >= 2) {
            EXPECT_NE(read_file(dir + "/log"), "") << what << ": no thread was tried";
        }
    }
    unlink((dir + "/out").c_str());
    unlink((dir + "/input").c_str());
}
