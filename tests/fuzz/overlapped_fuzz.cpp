// The output layer of the byte tools (overlapped_output.h) into a regular file, a memory
// file: the commits, the rooms asked for, the workers' writes (output_write), the drains
// followed by writes of the caller's own, and the buffer size all come from the input;
// the file then holds exactly the bytes committed and written, in order, its offset
// stands at their end, and output_written counts them all but the caller's own. Past
// its first MiB the layer hands the buffers to its writer thread, so most inputs run on
// both sides of that switch.
//
//   flags         bit 0: stop short of the switch, so that everything stays on one
//                 thread; bits 1..3: e, the unit of a commit once the writer runs,
//                 2^(2e) bytes; bits 4..7: the unit before, 2^(bits) bytes
//   plan 0        commit sizes, in units (cycled)
//   plan 1        operations (cycled), each a byte: its bits 0..1 the kind (0: commit the
//                 next size, 1: fill the room, 2: write the next size, through
//                 output_write when bit 2 is set, else after drain_output by write(),
//                 3: commit nothing), bits 2..7 the room asked for, in 63rds of the buffer
//   plan 2        bytes 0..1: the buffer size, 64 + 16 v bytes, up to 1 MiB + 48 (an
//                 empty plan: 256 KiB);
//                 bytes 2..3: the bytes committed past the switch (or before it,
//                 under bit 0), 16 v; the writes of its own come to at most as many
//   payload       unused: the bytes written are a fixed pseudo-random stream
//
// The layer keeps its state for one output a process, as each tool has one output; the
// target includes its source so that it can set that state back to its start after
// each input.
#include "fuzz_input.h"
#include "overlapped_output.cpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each input ends after this many operations, so that one of tiny commits stays quick.
constexpr size_t most_operations = size_t{1} << 16;
// The bytes overwritten at each end of the scratch past a commit.
constexpr size_t scratch_edge = 256;

int memory_file()
{
    static int fd = -1;
    if (fd < 0)
        fd = memfd_create("fuzz_overlapped", 0);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

// The most bytes an input commits: the switch, 16 * 65535 bytes past it, and the
// largest room filled past those; the writes of its own come to at most as many more.
constexpr size_t most_committed = overlap_after + 16 * 65535 + 64 + 16 * 65535;
constexpr size_t most_output = 2 * most_committed;

// The output byte at each stream position, pseudo-random so that a buffer written
// twice, skipped or out of order shows; and its complement, the scratch past a commit.
struct Pattern {
    std::vector<unsigned char> bytes, complement;
};

const Pattern &pattern()
{
    static const Pattern p = [] {
        Pattern q;
        q.bytes.resize(most_output);
        q.complement.resize(most_output);
        for (size_t i = 0; i < most_output; i++) {
            q.bytes[i] = (unsigned char)(((uint32_t)i * 2654435761u) >> 24);
            q.complement[i] = (unsigned char)~q.bytes[i];
        }
        return q;
    }();
    return p;
}

size_t plan_word(const SizePlan &p, size_t i, size_t fallback)
{
    if (p.count == 0)
        return fallback;
    size_t low = i < p.count ? p.bytes[i] : 0, high = i + 1 < p.count ? p.bytes[i + 1] : 0;
    return low | high << 8;
}

// Puts n stream bytes from position `at` into p.
void make(unsigned char *p, size_t at, size_t n)
{
    FUZZ_CHECK(at + n <= most_output);
    if (n > 0)
        memcpy(p, pattern().bytes.data() + at, n);
}

// What lies past a commit of the stream up to `at` is scratch the caller may
// overwrite, as the packing kernels do: none of it may reach the file. Its first and
// last bytes are overwritten (the bytes that differ from the stream's there), where a
// room reaching into a buffer still being written would show.
void scribble(unsigned char *p, size_t at, size_t n)
{
    size_t head = std::min(n, scratch_edge), tail = std::min(n - head, scratch_edge);
    const unsigned char *c = pattern().complement.data();
    if (n > 0) {
        memcpy(p, c + at, head);
        memcpy(p + n - tail, c + at + n - tail, tail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = split_input(data, size);
    ring.~Ring();
    new (&ring) Ring{};

    const SizePlan &shape = in.plan[2];
    size_t buffer_size = 64 + 16 * plan_word(shape, 0, (size_t{256} * 1024 - 64) / 16);
    bool one_thread = (in.flags & 1) != 0;
    size_t extra = 16 * plan_word(shape, 2, 4096);
    // The bytes to commit; writes of its own come to at most as many more.
    size_t total = one_thread ? std::min(extra, overlap_after - 1) : overlap_after + extra;
    size_t unit_before = size_t{1} << (in.flags >> 4);
    size_t unit_after = size_t{1} << (2 * ((in.flags >> 1) & 7));

    int fd = memory_file();
    FUZZ_CHECK(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
    std::unique_ptr<unsigned char[]> direct(new unsigned char[buffer_size]);
    start_output(fd, direct.get(), buffer_size);

    SizePlan sizes = in.plan[0], ops = in.plan[1];
    size_t made = 0;           // stream bytes committed or written so far
    size_t committed = 0;      // of which committed: the layer's own count for the switch
    size_t through_layer = 0;  // of which committed or written through output_write
    std::vector<unsigned char> own;
    for (size_t op = 0; op < most_operations && committed < total; op++) {
        size_t code = next_size(ops, 0);
        size_t unit = ring.threaded ? unit_after : unit_before;
        size_t n = std::min(next_size(sizes, 255) * unit, total - committed);
        if ((code & 3) == 2) {
            n = std::min(n, total - (made - committed));
            own.resize(n);
            make(own.data(), made, n);
            if ((code & 4) != 0) {
                output_write(own.data(), n);
                through_layer += n;
            } else {
                drain_output();
                FUZZ_CHECK(write(fd, own.data(), n) == (ssize_t)n);
            }
            made += n;
            FUZZ_CHECK(output_written() == through_layer);
            continue;
        }
        size_t need = (code >> 2) * buffer_size / 63;
        OutputSpace space = output_space(need);
        FUZZ_CHECK(space.data != nullptr && space.room >= need && space.room <= buffer_size);
        size_t commit = (code & 3) == 1 ? space.room : (code & 3) == 3 ? 0 : n;
        commit = std::min(commit, space.room);
        make(space.data, made, commit);
        scribble(space.data + commit, made + commit, space.room - commit);
        output_commit(commit);
        made += commit;
        committed += commit;
        through_layer += commit;
        FUZZ_CHECK(output_written() == through_layer);
    }
    finish_output();
    FUZZ_CHECK(!ring.threaded);

    struct stat st;
    FUZZ_CHECK(fstat(fd, &st) == 0 && (size_t)st.st_size == made);
    FUZZ_CHECK(lseek(fd, 0, SEEK_CUR) == (off_t)made);
    if (made > 0) {
        void *file = mmap(nullptr, made, PROT_READ, MAP_SHARED, fd, 0);
        FUZZ_CHECK(file != MAP_FAILED);
        bool same = memcmp(file, pattern().bytes.data(), made) == 0;
        munmap(file, made);
        FUZZ_CHECK(same);
    }
    return 0;
}
