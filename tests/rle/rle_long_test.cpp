// Runs longer than one item can state, for real: 2^31 bytes and more through the
// kernels and through rlepack | rlexpand in a pipe, checked as they stream past, never
// held in memory. Slow (seconds), hence the `long` label.
#include "pack.h"
#include "rle_reference.h"
#include "run.h"
#include "unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace rle_test;

namespace {

const size_t mib = 1 << 20;

TEST(LongRuns, PackKernelCountsTheLongestRunAndOneMore)
{
    std::vector<unsigned char> block(mib, 'q'), out(pack_bound(mib));
    PackState st;
    st.byte = 'a';  // so the first q starts a run of its own
    std::string packed;
    uint64_t fed = 0;
    while (fed < longest_item_run) {
        size_t n = (size_t)std::min<uint64_t>(mib, longest_item_run - fed);
        size_t m = pack_block(st, block.data(), n, out.data());
        packed.append(reinterpret_cast<char *>(out.data()), m);
        fed += n;
    }
    EXPECT_EQ(packed, "") << "a run of exactly 2^31 - 1 is still pending";
    EXPECT_EQ(st.length, longest_item_run);
    size_t m = pack_block(st, block.data(), 1, out.data());
    packed.append(reinterpret_cast<char *>(out.data()), m);
    m = pack_finish(st, out.data());
    packed.append(reinterpret_cast<char *>(out.data()), m);
    EXPECT_EQ(hex(packed), "00 71 00 ff ff ff 7f 71");
}

TEST(LongRuns, UnpackKernelPutsOutTheLongestCount)
{
    std::string packed = bytes("00 71 00 ff ff ff 7f 65");
    UnpackState st;
    std::vector<unsigned char> out(mib);
    const unsigned char *in = reinterpret_cast<const unsigned char *>(packed.data());
    size_t used = 0;
    uint64_t qs = 0;
    std::string tail;
    bool only_q = true;
    do {
        UnpackStep s = unpack_block(st, in + used, packed.size() - used, out.data(), out.size());
        used += s.consumed;
        size_t k = 0;
        while (k < s.produced && out[k] == 'q')
            ++k;
        qs += k;
        if (!tail.empty() && k > 0)
            only_q = false;  // a q after the end of the run
        tail.append(reinterpret_cast<char *>(out.data()) + k, s.produced - k);
    } while (used < packed.size() || unpack_pending(st));
    EXPECT_TRUE(only_q);
    EXPECT_EQ(qs, (uint64_t)longest_item_run);
    EXPECT_EQ(tail, "e");
}

// Feeds "a", then `run` bytes q, then "b" to a program from a second thread, and checks
// what comes back as it arrives: either exactly `expect_packed`, or (when it is empty)
// the same plain stream.
void stream_through(const Invocation &how, uint64_t run, const std::string &expect_packed)
{
    signal(SIGPIPE, SIG_IGN);
    Child c = spawn(how);
    std::thread feeder([&] {
        std::vector<char> block(mib, 'q');
        bool ok = write(c.in, "a", 1) == 1;
        for (uint64_t left = run; ok && left > 0;) {
            size_t n = (size_t)std::min<uint64_t>(left, block.size());
            ssize_t w = write(c.in, block.data(), n);
            ok = w > 0;
            left -= ok ? (uint64_t)w : 0;
        }
        if (ok)
            (void)!write(c.in, "b", 1);
        close(c.in);
    });
    std::vector<char> buf(mib);
    std::string packed;
    uint64_t qs = 0;
    bool in_run = false, after_run = false, misplaced = false;
    ssize_t n;
    while ((n = read(c.out, buf.data(), buf.size())) > 0) {
        if (!expect_packed.empty()) {
            if (packed.size() < 1000)
                packed.append(buf.data(), (size_t)n);
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char ch = buf[i];
            if (ch == 'q' && in_run) {
                // Whole stretches of q at a time.
                ssize_t j = i;
                while (j < n && buf[j] == 'q')
                    ++j;
                qs += (uint64_t)(j - i);
                i = j - 1;
            } else if (!in_run && !after_run && ch == 'a') {
                in_run = true;
            } else if (in_run && ch == 'b') {
                in_run = false;
                after_run = true;
            } else {
                misplaced = true;
            }
        }
    }
    close(c.out);
    feeder.join();
    std::string err = read_for(c.err, -1);
    close(c.err);
    Result r = reap(c.pid);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    if (!expect_packed.empty()) {
        EXPECT_EQ(hex(packed), expect_packed);
    } else {
        EXPECT_FALSE(misplaced);
        EXPECT_TRUE(after_run) << "the stream ends in b";
        EXPECT_EQ(qs, run);
    }
}

const uint64_t beyond = (uint64_t)longest_item_run + 2;  // one item's worth and two more

TEST(LongRuns, RlepackSplitsARunBeyondTheLongestItem)
{
    stream_through({.args = {"rlepack"}}, beyond, "61 00 71 00 ff ff ff 7f 71 71 62");
}

TEST(LongRuns, PipelineRoundTripsARunBeyondTheLongestItem)
{
    stream_through({.args = {"sh", "-c", "\"$0\" | \"$1\"", tool("rlepack"), tool("rlexpand")},
                    .program = "/bin/sh"},
                   beyond, "");
}

}  // namespace
