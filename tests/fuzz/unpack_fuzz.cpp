// Every unpacking variant this processor runs, and unpack_block, on arbitrary bytes, fed
// in blocks cut at fuzzer-chosen places (plan 0, sizes 0 to 255) into output buffers of
// fuzzer-chosen sizes (plan 1, 1 to 256 bytes, or with bit 4 of the flags 16 to 4096,
// which lets the kernel's bulk loops run). What each puts out must be what a plain
// one-shot decoder reads from the same bytes: once nothing is pending after a block as
// at the end, the same number of bytes, the same bytes, and the same answer to "did the
// input stop inside an item?".
//
// A declared run may be up to 2^31 - 1 bytes. Its output is counted exactly, but only
// the first and last `checked_edge` bytes of each run are compared (the middle of a
// long run is put out into a large buffer), and nothing of it is kept: memory stays
// bounded whatever the counts say. Putting out 2^31 bytes takes about a tenth of a
// second under the sanitizers per variant, several hundred times a usual input, so only about one
// input in sixteen of those whose flags have the low four bits set may declare that
// much: the one whose payload bytes add up to a multiple of 16. A mutation of the
// payload re-rolls that, so most children of a slow input are fast; the slow ones that
// are kept still take about half of a minute's fuzzing. Any other input is cut before
// the item that takes its output past a mebibyte; the seeds longest_run and
// longest_then_more are of the slow class and hold the longest run.
#include "fuzz_input.h"
#include "runnable.h"
#include "unpack.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// One item's output as the reference reads it: `byte` `count` times.
struct Run {
    unsigned char byte;
    uint64_t count;
};

struct Reference {
    std::vector<Run> runs;             // items that put something out, in order
    std::vector<uint64_t> out_before;  // [p]: output of the items that end within [0, p)
    std::vector<bool> inside;          // [p]: p lies inside an item (after its first byte)
    size_t used = 0;                   // bytes of the payload that are fed to the kernel
    uint64_t total = 0;
};

// The most output an input may stand for: one longest run and some more, or a mebibyte.
constexpr uint64_t large_budget = (1ull << 31) + (1ull << 24);
constexpr uint64_t small_budget = 1ull << 20;
constexpr uint64_t checked_edge = 4096;
constexpr size_t big_room = 1 << 20;

// The reading rules, one item at a time over the whole buffer.
Reference reference_decode(const uint8_t *p, size_t n, uint64_t output_budget)
{
    Reference r;
    r.out_before.assign(n + 1, 0);
    r.inside.assign(n + 1, false);
    size_t i = 0;
    while (i < n) {
        size_t size;
        uint64_t count;
        unsigned char byte;
        if (p[i] != escape_byte) {
            size = 1, byte = p[i], count = 1;
        } else {
            size = (i + 2 < n && p[i + 2] == 0) ? long_item_size : short_item_size;
            byte = i + 1 < n ? p[i + 1] : 0;
            if (size == short_item_size) {
                count = i + 2 < n ? p[i + 2] : 0;
            } else {
                count = 0;
                if (i + long_item_size <= n) {
                    uint32_t u = p[i + 3] | (uint32_t)p[i + 4] << 8 | (uint32_t)p[i + 5] << 16 |
                                 (uint32_t)p[i + 6] << 24;
                    int32_t s;
                    std::memcpy(&s, &u, sizeof s);
                    count = s > 0 ? (uint64_t)s : 0;
                }
            }
        }
        if (i + size > n) {  // the input stops inside this item
            for (size_t q = i + 1; q <= n; q++) {
                r.inside[q] = true;
                r.out_before[q] = r.total;
            }
            i = n;
            break;
        }
        if (r.total + count > output_budget)
            break;
        for (size_t q = i + 1; q < i + size; q++) {
            r.inside[q] = true;
            r.out_before[q] = r.total;
        }
        r.total += count;
        if (count > 0)
            r.runs.push_back({byte, count});
        i += size;
        r.out_before[i] = r.total;
    }
    r.used = i;
    return r;
}

// Walks the expected output alongside what the kernel puts out.
struct Expected {
    const std::vector<Run> &runs;
    size_t run = 0;
    uint64_t done = 0;  // bytes of runs[run] already seen
    uint64_t total = 0;
};

void check_span(const unsigned char *got, uint64_t from, uint64_t to, uint64_t lo, uint64_t hi,
                unsigned char byte)
{
    uint64_t a = std::max(from, lo), b = std::min(to, hi);
    for (uint64_t k = a; k < b; k++)
        FUZZ_CHECK(got[k - from] == byte);
}

void take(Expected &e, const unsigned char *got, size_t k)
{
    while (k > 0) {
        FUZZ_CHECK(e.run < e.runs.size());  // more output than the stream stands for
        const Run &r = e.runs[e.run];
        uint64_t span = std::min<uint64_t>(k, r.count - e.done);
        uint64_t from = e.done, to = e.done + span;
        check_span(got, from, to, 0, checked_edge, r.byte);
        check_span(got, from, to, r.count > checked_edge ? r.count - checked_edge : 0, r.count,
                   r.byte);
        e.done += span;
        e.total += span;
        got += span;
        k -= span;
        if (e.done == r.count) {
            e.run++;
            e.done = 0;
        }
    }
}

// Room for the next call: the fuzzer's size times scale, except in the middle of a long run, which
// goes out in large pieces up to its last `checked_edge` bytes.
size_t next_room(SizePlan &caps, const Expected &e, size_t scale)
{
    if (e.run < e.runs.size() && e.done >= checked_edge) {
        uint64_t left = e.runs[e.run].count - e.done;
        if (left > 2 * checked_edge)
            return (size_t)std::min<uint64_t>(big_room, left - checked_edge);
    }
    return (next_size(caps, 255) + 1) * scale;
}

// Decodes the payload through `run` and checks it against the reference.
void check_variant(UnpackFn *run, const FuzzInput &in, const Reference &ref)
{
    // The output room sits at the end of the allocation, so writing past it is caught.
    static unsigned char *const area = new unsigned char[big_room];

    SizePlan cuts = in.plan[0], caps = in.plan[1];
    Expected e{ref.runs};
    UnpackState st;
    size_t pos = 0;
    do {
        size_t len = std::min(next_size(cuts, ref.used), ref.used - pos);
        auto block = exact_copy(in.payload + pos, len);
        size_t off = 0;
        do {
            size_t room = next_room(caps, e, (in.flags & 0x10) ? 16 : 1);
            unsigned char *out = area + big_room - room;
            UnpackStep s = run(st, block.get() + off, len - off, out, room);
            FUZZ_CHECK(s.consumed <= len - off);
            FUZZ_CHECK(s.produced <= room);
            FUZZ_CHECK(s.consumed > 0 || s.produced > 0 || off == len);  // no progress
            take(e, out, s.produced);
            off += s.consumed;
        } while (off < len || unpack_pending(st));
        pos += len;
        // Nothing pending: all that the block's items stand for is out.
        FUZZ_CHECK(e.total == ref.out_before[pos]);
        FUZZ_CHECK(unpack_truncated(st) == ref.inside[pos]);
    } while (pos < ref.used);

    FUZZ_CHECK(e.total == ref.total);
    FUZZ_CHECK(e.run == ref.runs.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = split_input(data, size);
    unsigned sum = 0;
    for (size_t i = 0; i < in.n; i++)
        sum += in.payload[i];
    bool large = (in.flags & 0x0F) == 0x0F && sum % 16 == 0;
    Reference ref = reference_decode(in.payload, in.n, large ? large_budget : small_budget);

    // Every variant this processor runs, and the entry point that picks among them.
    static const std::vector<KernelVariant<UnpackFn>> unpackers =
        runnable_variants_and_entry(unpack_variants(), unpack_block, unpack_block_isa());
    for (const KernelVariant<UnpackFn> &v : unpackers)
        check_variant(v.run, in, ref);
    return 0;
}
