// engine_driver SEED RUNS [SECONDS]: runs RUNS random plans through the thread engine and
// checks each against one serial pass; exits 0 when every run gave the serial bytes and
// left descriptor 0 at the input's end, 1 at the first that did not, and is killed by
// SIGALRM when the runs take longer than SECONDS (default 20), so that a lost wake-up or
// a deadlock ends the run instead of hanging it.
//
// Each run takes one of four kernels: a copy kernel whose pieces join the one before
// when the byte at their cut says so and whose groups stream through buffers of a few
// bytes, and the packer, unpacker and sifter as the tools run them. The plan: pieces
// down to one byte, windows of one piece and more, 1 to 6 workers, one to three
// buffers a worker, a descriptor offset past junk. Output goes to descriptor 1, a memory
// file, so that the seams preloaded by the tests (short and slow writes) act on it.
#include "overlapped_output.h"
#include "pack.h"
#include "pack_threads.h"
#include "piece_engine.h"
#include "serial_rest.h"
#include "sift.h"
#include "sift_threads.h"
#include "unpack.h"
#include "unpack_threads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// ---- the copy kernel

struct CopyBuffer {
    size_t held;
    unsigned char *data()
    {
        return reinterpret_cast<unsigned char *>(this + 1);
    }
};

size_t copy_room = 1;
unsigned join_every = 5;  // a piece whose cut byte is a multiple of this joins the one before

size_t copy_start(const unsigned char *at_cut, size_t)
{
    return at_cut[0] % join_every == 0 ? no_start : 0;
}

bool copy_range(PieceTask &task, const unsigned char *in, size_t n)
{
    auto &b = *static_cast<CopyBuffer *>(task.buffer);
    while (n > 0) {
        if (b.held == copy_room && !write_group_so_far(task))
            return false;
        size_t k = std::min(n, copy_room - b.held);
        memcpy(b.data() + b.held, in, k);
        b.held += k;
        in += k;
        n -= k;
    }
    return true;
}

void copy_group(PieceTask &task)
{
    static_cast<CopyBuffer *>(task.buffer)->held = 0;
    for (size_t from = task.from;; from = 0) {
        const PieceBytes &p = task.bytes;
        if (!copy_range(task, p.data + from, p.size - from))
            return;
        if (last_piece(task) || copy_start(p.data + p.size, p.readable - p.size) != no_start) {
            task.after = task.reading + 1;
            return;
        }
        if (!next_piece_bytes(task))
            return;
    }
}

size_t write_copied(void *buffer)
{
    auto &b = *static_cast<CopyBuffer *>(buffer);
    output_write(b.data(), b.held);
    size_t n = b.held;
    b.held = 0;
    return n;
}

// ---- the runs

enum Kernel { copy, pack, unpack, sift };
const char *const kernel_names[] = {"copy", "pack", "unpack", "sift"};

struct Plan {
    Kernel kernel;
    size_t junk, size;  // bytes before descriptor 0's offset, and after it
    size_t piece;
    uint32_t window_pieces;
    int workers;
    uint32_t buffers;
    size_t room;  // the copy kernel's buffers, the unpacker's output buffers
};

Bytes runs_of(std::mt19937 &gen, size_t n, unsigned longest)
{
    Bytes b;
    while (b.size() < n) {
        unsigned char c = (unsigned char)(gen() % 4 == 0 ? 0 : gen());
        b.insert(b.end(), std::min<size_t>(1 + gen() % longest, n - b.size()), c);
    }
    return b;
}

// The payload after the offset: random bytes, runs, or a packed stream with long items.
Bytes payload(std::mt19937 &gen, const Plan &p)
{
    if (p.kernel != unpack)
        return p.kernel == pack ? runs_of(gen, p.size, 1 + gen() % 600) : runs_of(gen, p.size, 2);
    Bytes plain = runs_of(gen, p.size, 1 + gen() % 2000);
    Bytes packed(pack_bound(plain.size()) + long_item_size);
    PackState st;
    size_t n = pack_block(st, plain.data(), plain.size(), packed.data());
    n += pack_finish(st, packed.data() + n);
    packed.resize(n);
    if (gen() % 4 == 0)  // cut inside an item: the stream is truncated
        packed.resize(packed.size() - 1);
    return packed;
}

Bytes serially(const Plan &p, const Bytes &in, bool &truncated)
{
    Bytes out;
    truncated = false;
    if (p.kernel == copy)
        return in;
    if (p.kernel == sift) {
        out.resize(in.size() / 2 + 1);
        out.resize(sift_even(in.data(), in.size(), out.data(), false));
    } else if (p.kernel == pack) {
        out.resize(pack_bound(in.size()) + long_item_size);
        PackState st;
        size_t n = pack_block(st, in.data(), in.size(), out.data());
        out.resize(n + pack_finish(st, out.data() + n));
    } else {
        UnpackState st;
        unsigned char room[4096];
        size_t used = 0;
        do {
            UnpackStep s = unpack_block(st, in.data() + used, in.size() - used, room, sizeof room);
            used += s.consumed;
            out.insert(out.end(), room, room + s.produced);
        } while (used < in.size() || unpack_pending(st));
        truncated = unpack_truncated(st);
    }
    return out;
}

void threaded(const Plan &p, InputSource &input, SerialCarry &s)
{
    if (p.kernel == pack) {
        pack_mapped_on_threads(input, s.pending, p.workers, p.piece);
    } else if (p.kernel == unpack) {
        unpack_mapped_on_threads(input, s.item, {p.piece, p.room, p.window_pieces, p.workers});
    } else if (p.kernel == sift) {
        sift_mapped_on_threads(input, s.odd, p.workers);
    } else {
        copy_room = p.room;
        PieceKernel k = {"copier",   p.buffers,   sizeof(CopyBuffer) + p.room, 1, copy_start,
                         copy_group, write_copied};
        run_pieces(input, {p.piece, p.window_pieces, p.workers}, k);
    }
}

const RestKind rest_kinds[] = {RestKind::copy, RestKind::pack, RestKind::unpack, RestKind::sift};

Plan random_plan(std::mt19937 &gen)
{
    Plan p{};
    p.kernel = (Kernel)(gen() % 4);
    if (p.kernel == sift && gen() % 2)  // its pieces are of 2 MiB: a run of them costs
        p.kernel = copy;
    p.workers = 1 + (int)(gen() % 6);
    p.junk = gen() % 3 == 0 ? gen() % 5000 : 0;
    p.buffers = 1 + gen() % 3;
    p.room = 1 + gen() % (gen() % 2 ? 64 : 70000);
    p.window_pieces = gen() % 3 == 0 ? 1 : 1 + gen() % 16;
    size_t most = p.kernel == sift ? size_t{5} << 20 : size_t{1} << (10 + gen() % 9);
    p.size = 1 + gen() % most;
    // Pieces of every size down to one byte, at most some thousands of them.
    p.piece = gen() % 4 == 0 ? 1 + gen() % 64 : 1 + gen() % (size_t{64} << 10);
    p.piece = std::max(p.piece, p.size / 4000 + 1);
    join_every = gen() % 4 == 0 ? 1 : 2 + gen() % 6;
    if (p.kernel == copy && gen() % 2 == 0) {
        // A handful of tiny pieces on many workers, whose groups are all done at once:
        // where the turns are handed over most often at the same moment.
        p.size = 1 + gen() % 200;
        p.piece = 1 + gen() % 16;
        p.workers = 4 + (int)(gen() % 3);
        p.buffers = 2 + gen() % 2;
        p.room = 1 + gen() % 32;
        join_every = 2 + gen() % 6;
    }
    return p;
}

int memory_file(const Bytes &b)
{
    int fd = memfd_create("engine_driver", 0);
    if (fd < 0 || (!b.empty() && write(fd, b.data(), b.size()) != (ssize_t)b.size())) {
        perror("memfd");
        exit(2);
    }
    return fd;
}

bool one_run(std::mt19937 &gen, int number)
{
    Plan p = random_plan(gen);
    Bytes junk(p.junk, 0x5a), body = payload(gen, p);
    Bytes file = junk;
    file.insert(file.end(), body.begin(), body.end());
    int in = memory_file(file);
    dup2(in, 0);
    close(in);
    lseek(0, (off_t)p.junk, SEEK_SET);
    int out = memfd_create("engine_driver_out", 0);
    dup2(out, 1);
    close(out);

    static Bytes buf(1 << 16);
    start_output(1, buf.data(), buf.size());
    InputSource input = open_input(0);
    SerialCarry s;
    bool truncated = false, want_truncated = false;
    threaded(p, input, s);
    truncated = work_rest(rest_kinds[p.kernel], input, s, buf);
    finish_output();

    Bytes want = serially(p, body, want_truncated);
    off_t size = lseek(1, 0, SEEK_END);
    Bytes got((size_t)std::max<off_t>(size, 0));
    bool ok = pread(1, got.data(), got.size(), 0) == (ssize_t)got.size() && got == want &&
              truncated == want_truncated && lseek(0, 0, SEEK_CUR) == (off_t)file.size();
    if (!ok || getenv("ENGINE_DRIVER_VERBOSE"))
        fprintf(stderr,
                "run %d: %s, %zu bytes after %zu of junk, pieces of %zu, windows of %u, %d "
                "workers, %u buffers of %zu, joins every %u: %zu bytes out, not %zu; offset "
                "%lld of %zu; truncated %d, not %d\n",
                number, kernel_names[p.kernel], p.size, p.junk, p.piece, p.window_pieces, p.workers,
                p.buffers, p.room, join_every, got.size(), want.size(),
                (long long)lseek(0, 0, SEEK_CUR), file.size(), truncated, want_truncated);
    return ok;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    std::mt19937 gen((unsigned)atol(argv[1]));
    int runs = atoi(argv[2]);
    alarm(argc > 3 ? (unsigned)atoi(argv[3]) : 20);
    for (int r = 0; r < runs; r++)
        if (!one_run(gen, r))
            return 1;
    return 0;
}
