// The byte tools' thread engine as it ships (piece_engine.h), through its three adapters
// (packing, unpacking, sifting), with a plan and an injected fault taken from the input;
// each run is compared, bytes, outcome and descriptor 0's offset, with one serial pass
// over the same bytes.
//
//   flags bits 0-1  the kernel: 0 pack, 1 unpack, 2 sift, 3 unpack the payload's packing
//   flags bits 2-3  the fault: 0 none; 1 the window of piece k is refused for want of
//                   memory (ENOMEM, EAGAIN); 2 refused for another reason (EACCES,
//                   EPERM, EINVAL, ENODEV); 3 the file is cut short once the group that
//                   reaches piece k's cut is written
//   flags bit 4     the tools' own sizes (pieces of 1 MiB packing, sampled unpacking),
//                   with inputs up to 12 MiB; otherwise pieces up to 64 KiB
//   flags bit 5     the payload repeated up to 65536 times, not 16
//   plan 0          bytes 0-1 the piece size, 2 the window (unpacking: 1 to 16 pieces),
//                   3 the workers (1 to 6), 4-5 the bytes before descriptor 0's offset,
//                   6 the unpacker's output buffer
//   plan 1          bytes 0-1 the piece k of the fault, 2 its errno, 3 how many bytes
//                   before k's cut the file is cut to
//   plan 2          bytes 0-1 how many times the payload is repeated (byte 0 alone
//                   unless flags bit 5)
//
// A refusal for want of memory is not an error: the threads stop before the first group
// that needed the window and the rest is read with read(), so the bytes and the offset
// are those of the serial pass. The fatal ends (another refusal: the "read error" line
// with its errno once every group before is out; a file cut short: "read error" with
// EIO, and only bytes made from what the file still held) run in a child, whose output,
// standard error, status and offset are compared. The faults come through two seams of
// this binary: its own mmap, which refuses the one window of the input that holds piece
// k, and its own lseek, which cuts the file at the offset move of the chosen group.
#include "fuzz_input.h"
#include "overlapped_output.h"
#include "pack.h"
#include "pack_threads.h"
#include "piece_engine.h"
#include "serial_rest.h"
#include "sift.h"
#include "sift_threads.h"
#include "unpack.h"
#include "unpack_cuts.h"
#include "unpack_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using Bytes = std::vector<unsigned char>;

// ---- the seams

namespace {

// Which mapping of the input is refused.
struct MapFault {
    std::atomic<int> fd{-1};
    off_t offset = 0;
    size_t length = 0;
    int error = 0;
    std::atomic<int> skip{0};  // mappings let through first (the unpacker's sample)
};
MapFault map_fault;

// What a run saw of its fault, shared with the parent when the run is a child's.
struct CutReport {
    std::atomic<int> maps_refused;
    bool fired;
    off_t before;  // the offset set before the one that cut the file
    off_t at;      // the offset whose setting cut it
    off_t to;      // the file's new size
};
CutReport *report;  // a shared page, mapped once

struct CutFault {
    std::atomic<int> fd{-1};
    off_t when = 0;  // the first offset set at or past this cuts the file
    off_t to = 0;    // its new size
    off_t last = 0;  // the offset set last
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};
CutFault cut_fault;

using MmapFn = void *(void *, size_t, int, int, int, off_t);
using LseekFn = off_t(int, off_t, int);

MmapFn *next_mmap()
{
    static MmapFn *f = reinterpret_cast<MmapFn *>(dlsym(RTLD_NEXT, "mmap"));
    return f;
}

LseekFn *next_lseek()
{
    static LseekFn *f = reinterpret_cast<LseekFn *>(dlsym(RTLD_NEXT, "lseek"));
    return f;
}

}  // namespace

// The sanitizers' own mmap, when the runtime has one: it keeps their view of the
// address space right.
extern "C" void *__interceptor_mmap(void *, size_t, int, int, int, off_t) __attribute__((weak));

extern "C" void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    if (fd >= 0 && fd == map_fault.fd.load() && prot == PROT_READ && (flags & MAP_SHARED)) {
        if (map_fault.skip.load() > 0) {
            map_fault.skip.fetch_sub(1);
        } else if (offset == map_fault.offset && length == map_fault.length) {
            report->maps_refused.fetch_add(1);
            errno = map_fault.error;
            return MAP_FAILED;
        }
    }
    if (__interceptor_mmap)
        return __interceptor_mmap(addr, length, prot, flags, fd, offset);
    return next_mmap()(addr, length, prot, flags, fd, offset);
}

extern "C" off_t lseek(int fd, off_t offset, int whence)
{
    off_t result = next_lseek()(fd, offset, whence);
    if (fd >= 0 && fd == cut_fault.fd.load() && whence == SEEK_SET && result >= 0) {
        pthread_mutex_lock(&cut_fault.lock);
        if (!report->fired && offset >= cut_fault.when) {
            report->fired = true;
            report->before = cut_fault.last;
            report->at = offset;
            if (ftruncate(fd, cut_fault.to) != 0)
                abort();
        }
        cut_fault.last = offset;
        pthread_mutex_unlock(&cut_fault.lock);
    }
    return result;
}

namespace {

// ---- the plan

enum Kernel { pack, unpack, sift, unpack_packed };
enum Fault { no_fault, refused_for_memory, refused, cut_short };

struct Plan {
    Kernel kernel;
    Fault fault;
    bool real_sizes;
    size_t junk;  // bytes before descriptor 0's offset
    size_t piece;
    uint32_t window_pieces;
    int workers;
    size_t out_size;  // the unpacker's output buffers
    uint32_t fault_piece;
    int error;
    size_t cut_back;
    size_t repeats;
};

size_t at(const SizePlan &p, size_t i)
{
    return i < p.count ? (size_t)p.bytes[i] : 0;
}

constexpr size_t most_pieces = 4096;
constexpr size_t most_streamed_buffers = size_t{1} << 16;
constexpr size_t pieces_input_limit = size_t{2} << 20;
constexpr size_t real_input_limit = size_t{12} << 20;
constexpr size_t unpacked_limit = size_t{48} << 20;  // more output makes a run too slow
constexpr size_t sift_piece = size_t{2} << 20;       // evensift's, as sift_threads.h says

Plan choose(const FuzzInput &in)
{
    Plan p{};
    p.kernel = (Kernel)(in.flags & 3);
    p.fault = (Fault)(in.flags >> 2 & 3);
    p.real_sizes = (in.flags & 16) != 0;
    const SizePlan &e = in.plan[0];
    p.piece = 1 + (at(e, 0) | at(e, 1) << 8);
    p.window_pieces = 1 + (uint32_t)(at(e, 2) % 16);
    p.workers = 1 + (int)(at(e, 3) % 6);
    p.junk = (at(e, 4) | at(e, 5) << 8) % 8192;
    size_t o = at(e, 6);
    p.out_size = o == 0 ? unpack_buffer_size : o < 128 ? o : 1 + (o - 128) * 5000;
    const SizePlan &f = in.plan[1];
    p.fault_piece = (uint32_t)(at(f, 0) | at(f, 1) << 8);
    static const int memory_errors[] = {ENOMEM, EAGAIN};
    static const int other_errors[] = {EACCES, EPERM, EINVAL, ENODEV};
    p.error =
        p.fault == refused_for_memory ? memory_errors[at(f, 2) % 2] : other_errors[at(f, 2) % 4];
    p.cut_back = at(f, 3);
    const SizePlan &r = in.plan[2];
    p.repeats = (in.flags & 32) != 0 ? 1 + (at(r, 0) | at(r, 1) << 8) : 1 + at(r, 0) % 16;
    return p;
}

Bytes repeated(const FuzzInput &in, const Plan &p)
{
    size_t limit = p.real_sizes || p.kernel == sift ? real_input_limit : pieces_input_limit;
    size_t n = std::min(in.n * p.repeats, limit);
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = in.payload[i % in.n];
    return b;
}

Bytes packed(const Bytes &plain)
{
    Bytes out(pack_bound(plain.size()) + long_item_size);
    PackState st;
    size_t n = pack_block(st, plain.data(), plain.size(), out.data());
    out.resize(n + pack_finish(st, out.data() + n));
    return out;
}

// ---- the serial pass

struct Serial {
    Bytes out;
    bool truncated = false;  // the unpacker ended inside an item
    bool too_big = false;
};

// What one serial pass makes of b[0, n): `whole` closes the packer's open run, as the
// end of the input does; without it, what a process that ends there has written.
Serial serially(const Plan &p, const unsigned char *b, size_t n, bool whole)
{
    Serial s;
    if (p.kernel == sift) {
        s.out.resize(n / 2 + 1);
        s.out.resize(sift_even(b, n, s.out.data(), false));
    } else if (p.kernel == pack) {
        s.out.resize(pack_bound(n) + long_item_size);
        PackState st;
        size_t k = pack_block(st, b, n, s.out.data());
        if (whole)
            k += pack_finish(st, s.out.data() + k);
        s.out.resize(k);
    } else {
        UnpackState st;
        static unsigned char room[1 << 16];
        size_t used = 0;
        while (used < n || unpack_pending(st)) {
            UnpackStep step = unpack_block(st, b + used, n - used, room, sizeof room);
            used += step.consumed;
            s.out.insert(s.out.end(), room, room + step.produced);
            if (s.out.size() > unpacked_limit) {
                s.too_big = true;
                return s;
            }
        }
        s.truncated = unpack_truncated(st);
    }
    return s;
}

// ---- where the engine cuts and maps

struct Geometry {
    off_t start, end;
    size_t piece;
    uint32_t pieces, window_pieces;
    size_t overhang;
    off_t cut(uint32_t k) const
    {
        return std::min(start + (off_t)k * (off_t)piece, end);
    }
};

// rlexpand's sampled piece size, as unpack_threads.cpp computes it with its own
// constants: the pieces that unpack to about 512 KiB, judged from the first 64 KiB. Were
// the two to part, the refused window would be one the engine never maps, and the check
// that a mapping was refused fails.
size_t sampled_piece(const unsigned char *b, size_t size)
{
    constexpr size_t sample = size_t{64} << 10, output = size_t{512} << 10;
    static unsigned char scratch[sample];
    size_t n = std::min(size, sample);
    UnpackState st;
    size_t used = 0, produced = 0;
    while ((used < n || unpack_pending(st)) && produced < 16 * output) {
        UnpackStep step = unpack_block(st, b + used, n - used, scratch, sizeof scratch);
        used += step.consumed;
        produced += step.produced;
    }
    size_t piece = produced == 0 ? size_t{2} << 20 : used * (output / 1024) / (produced / 1024 + 1);
    return std::clamp(piece, size_t{16} << 10, size_t{2} << 20);
}

Geometry geometry(const Plan &p, const Bytes &body)
{
    Geometry g{};
    g.start = (off_t)p.junk;
    g.end = g.start + (off_t)body.size();
    uint32_t wanted = p.window_pieces;
    if (p.kernel == sift) {
        g.piece = sift_piece;
        wanted = pieces_per_window(g.piece);
    } else if (p.kernel == pack) {
        g.piece = p.real_sizes ? threads_piece_size : p.piece;
        wanted = pieces_per_window(g.piece);
    } else {
        g.piece = p.real_sizes ? sampled_piece(body.data(), body.size()) : p.piece;
        if (p.real_sizes)
            wanted = pieces_per_window(g.piece);
        g.overhang = cut_search_span;
    }
    g.pieces = (uint32_t)((body.size() + g.piece - 1) / g.piece);
    g.window_pieces = std::clamp(wanted, uint32_t{1}, std::max(g.pieces, uint32_t{1}));
    return g;
}

// The arguments of the engine's mmap of the window that holds piece k.
void window_mapping(const Geometry &g, uint32_t k, off_t &offset, size_t &length)
{
    uint32_t first = k / g.window_pieces * g.window_pieces;
    uint32_t after = std::min(first + g.window_pieces, g.pieces);
    off_t from = g.cut(first);
    off_t to = std::min(g.cut(after) + (off_t)g.overhang, g.end);
    off_t page = sysconf(_SC_PAGESIZE);
    offset = from - from % page;
    length = (size_t)(to - offset);
}

// The first piece of the first window refused when the mapping of piece k's is: small
// pieces near the end give windows that map the same bytes, which the seam cannot tell
// apart.
uint32_t first_refused_piece(const Geometry &g, uint32_t k)
{
    off_t offset, o;
    size_t length, l;
    window_mapping(g, k, offset, length);
    for (uint32_t first = 0;; first += g.window_pieces) {
        window_mapping(g, first, o, l);
        if (o == offset && l == length)
            return first;
    }
}

// Where the groups before the first refused window end: at its first piece's cut, or
// past it where that piece starts when it does not join the group before (the
// unpacker's pieces start at an item boundary after their cut).
off_t groups_end_before_window(const Plan &p, const Geometry &g, const Bytes &body, uint32_t k)
{
    uint32_t first = first_refused_piece(g, k);
    off_t cut = g.cut(first);
    if (first == 0 || (p.kernel != unpack && p.kernel != unpack_packed))
        return cut;
    size_t left = std::min((size_t)(g.end - cut), g.overhang);
    size_t from = piece_start_after_cut(body.data() + (cut - g.start), left, g.piece);
    return from == no_start ? cut : cut + (off_t)from;
}

// ---- one run, as a byte tool runs it

// Returns whether the unpacker ended inside an item.
bool run_tool(const Plan &p, int out)
{
    static Bytes buf(1 << 16);
    start_output(out, buf.data(), buf.size());
    InputSource input = open_input(0);
    SerialCarry c;
    if (p.kernel == pack) {
        if (p.real_sizes)
            pack_mapped_on_threads(input, c.pending, p.workers);
        else
            pack_mapped_on_threads(input, c.pending, p.workers, p.piece);
    } else if (p.kernel == sift) {
        sift_mapped_on_threads(input, c.odd, p.workers);
    } else {
        UnpackPlan plan = p.real_sizes
                              ? unpacking_plan(p.workers)
                              : UnpackPlan{p.piece, p.out_size, p.window_pieces, p.workers};
        unpack_mapped_on_threads(input, c.item, plan);
    }
    map_fault.fd.store(-1);
    cut_fault.fd.store(-1);
    // What the threads left, read and worked serially.
    RestKind kind = p.kernel == pack   ? RestKind::pack
                    : p.kernel == sift ? RestKind::sift
                                       : RestKind::unpack;
    bool truncated = work_rest(kind, input, c, buf);
    finish_output();
    return truncated;
}

// ---- running it, in this process or in a child

Bytes contents(int fd)
{
    off_t size = lseek(fd, 0, SEEK_END);
    Bytes b((size_t)std::max<off_t>(size, 0));
    FUZZ_CHECK(pread(fd, b.data(), b.size(), 0) == (ssize_t)b.size());
    return b;
}

int memory_file(const char *name)
{
    int fd = memfd_create(name, 0);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

struct Outcome {
    Bytes out;
    std::string err;
    int status = 0;        // exit status, or 128 + the signal
    bool by_exit = false;  // ended through exit(), and so its handlers
    off_t offset = 0;
};

const char exit_mark[] = "\n[ended through exit]\n";

void on_child_exit(int status, void *)
{
    ssize_t ignored = write(2, exit_mark, sizeof exit_mark - 1);
    (void)ignored;
    _exit(status);
}

// The child that runs a fatal case: a fresh run of this binary, not a fork, since a
// fork of a process whose other threads (the fuzzer's) may hold the sanitizer
// allocator's locks can leave the child's threads waiting on them for ever. It finds
// its case in the environment: the descriptors of the input's bytes, of the report
// page and of the output; descriptor 0 is the parent's, offset and all.
const char child_variable[] = "ENGINE_FUZZ_CHILD";
int report_fd = -1;

Outcome in_child(const uint8_t *data, size_t size, int out)
{
    int bytes = memory_file("engine_fuzz_case");
    FUZZ_CHECK(write(bytes, data, size) == (ssize_t)size);
    int err = memory_file("engine_fuzz_err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::string variable = std::string(child_variable) + "=" + std::to_string(bytes) + " " +
                           std::to_string(report_fd) + " " + std::to_string(out);
    std::vector<char *> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, child_variable, sizeof child_variable - 1) != 0)
            env.push_back(*e);
    env.push_back(variable.data());
    env.push_back(nullptr);
    char name[] = "fuzz_engine";
    char *argv[] = {name, nullptr};
    pid_t pid;
    FUZZ_CHECK(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data()) == 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {  // the fuzzer's timer
    }
    FUZZ_CHECK(waited == pid);
    close(bytes);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Bytes e = contents(err);
    close(err);
    o.err.assign(e.begin(), e.end());
    o.by_exit = o.err.find(exit_mark) != std::string::npos;
    return o;
}

bool is_prefix(const Bytes &a, const Bytes &b)
{
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool says_read_error(const std::string &err, int error)
{
    return err.find(":read error:[errno=" + std::to_string(error) + ", ") != std::string::npos;
}

const char *const kernel_names[] = {"pack", "unpack", "sift", "unpack packed"};
const char *const fault_names[] = {"none", "refused for memory", "refused", "cut short"};

// What the run was and what it gave, for a check that failed.
void describe(const Plan &p, const Geometry &g, uint32_t k, const Outcome &o, size_t want)
{
    fprintf(stderr,
            "%s, fault %s (errno %d) at piece %u of %u, %zu bytes after %zu of junk, pieces "
            "of %zu, windows of %u, %d workers, out buffers %zu; status %d (by exit %d), "
            "%zu bytes out (expected %zu), offset %lld; file cut at %lld from %lld to "
            "%lld; %d mappings refused\nstderr: %s\n",
            kernel_names[p.kernel], fault_names[p.fault], p.error, k, g.pieces,
            (size_t)(g.end - g.start), p.junk, g.piece, g.window_pieces, p.workers, p.out_size,
            o.status, o.by_exit, o.out.size(), want, (long long)o.offset, (long long)report->at,
            (long long)report->before, (long long)report->to, report->maps_refused.load(),
            o.err.c_str());
}

// ---- the case an input makes

struct Case {
    Plan p;
    Bytes body;
    Serial whole;
    Geometry g;
    uint32_t k;  // the piece of the fault
};

// False when the input makes no case: no payload, or too much output.
bool make_case(const uint8_t *data, size_t size, Case &c)
{
    FuzzInput in = split_input(data, size);
    if (in.n == 0)
        return false;
    c.p = choose(in);
    c.body = repeated(in, c.p);
    if (c.p.kernel == unpack_packed)
        c.body = packed(c.body);
    c.whole = serially(c.p, c.body.data(), c.body.size(), true);
    if (c.whole.too_big)
        return false;
    // A tiny output buffer over much output is one write and one fstat a few bytes:
    // seconds a run, and nothing that a few thousand such writes do not show.
    bool unpacking = c.p.kernel == unpack || c.p.kernel == unpack_packed;
    if (unpacking && !c.p.real_sizes && c.whole.out.size() / c.p.out_size > most_streamed_buffers)
        return false;
    // At most some thousands of pieces, which keeps a large input's run short.
    c.p.piece = std::max(c.p.piece, (c.body.size() + most_pieces - 1) / most_pieces);
    c.g = geometry(c.p, c.body);
    c.k = c.p.fault_piece % c.g.pieces;
    return true;
}

void arm_fault(const Case &c)
{
    report->maps_refused.store(0);
    report->fired = false;
    if (c.p.fault == refused_for_memory || c.p.fault == refused) {
        window_mapping(c.g, c.k, map_fault.offset, map_fault.length);
        map_fault.error = c.p.error;
        bool sampled = c.p.real_sizes && (c.p.kernel == unpack || c.p.kernel == unpack_packed);
        map_fault.skip.store(sampled ? 1 : 0);
        map_fault.fd.store(0);
    } else if (c.p.fault == cut_short) {
        cut_fault.when = c.g.cut(c.k);
        cut_fault.to = std::max<off_t>(cut_fault.when - (off_t)c.p.cut_back, 0);
        report->to = cut_fault.to;
        cut_fault.last = c.g.start;
        cut_fault.fd.store(0);
    }
}

// The child's whole life: its case, run as a tool runs, then its end.
[[noreturn]] void run_child(const char *setup)
{
    int bytes = -1, out = -1;
    FUZZ_CHECK(sscanf(setup, "%d %d %d", &bytes, &report_fd, &out) == 3);
    void *page =
        next_mmap()(nullptr, sizeof(CutReport), PROT_READ | PROT_WRITE, MAP_SHARED, report_fd, 0);
    FUZZ_CHECK(page != MAP_FAILED);
    report = static_cast<CutReport *>(page);
    Bytes data = contents(bytes);
    Case c;
    FUZZ_CHECK(make_case(data.data(), data.size(), c));
    arm_fault(c);
    alarm(20);  // a hang ends the child by SIGALRM
    // Ends the child once the run's own exit handlers, registered after it, are done,
    // before the sanitizers' leak check.
    on_exit(on_child_exit, nullptr);
    run_tool(c.p, out);
    _exit(0);
}

}  // namespace

// A failed check of a run says what the run was first.
#define RUN_CHECK(cond, want)                                                                      \
    do {                                                                                           \
        if (!(cond))                                                                               \
            describe(c.p, c.g, c.k, o, want);                                                      \
        FUZZ_CHECK(cond);                                                                          \
    } while (0)

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *setup = getenv(child_variable))
        run_child(setup);
    report_fd = memory_file("engine_fuzz_report");
    FUZZ_CHECK(ftruncate(report_fd, sizeof(CutReport)) == 0);
    void *page =
        next_mmap()(nullptr, sizeof(CutReport), PROT_READ | PROT_WRITE, MAP_SHARED, report_fd, 0);
    FUZZ_CHECK(page != MAP_FAILED);
    report = new (page) CutReport{};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Case c;
    if (!make_case(data, size, c))
        return -1;
    const Plan &p = c.p;
    const Geometry &g = c.g;
    Bytes file(p.junk);
    for (size_t i = 0; i < p.junk; i++)
        file[i] = (unsigned char)(0xa5 ^ i);
    file.insert(file.end(), c.body.begin(), c.body.end());
    int saved_stdin = dup(0);
    int in_fd = memory_file("engine_fuzz_in");
    FUZZ_CHECK(write(in_fd, file.data(), file.size()) == (ssize_t)file.size());
    dup2(in_fd, 0);
    close(in_fd);
    lseek(0, (off_t)p.junk, SEEK_SET);
    int out = memory_file("engine_fuzz_out");

    Outcome o;
    if (p.fault == no_fault || p.fault == refused_for_memory) {
        arm_fault(c);
        bool truncated = run_tool(p, out);
        o.out = contents(out);
        o.offset = lseek(0, 0, SEEK_CUR);
        size_t want = c.whole.out.size();
        RUN_CHECK(p.fault == no_fault || report->maps_refused.load() > 0, want);
        RUN_CHECK(o.out == c.whole.out, want);
        RUN_CHECK(truncated == c.whole.truncated, want);
        RUN_CHECK(o.offset == g.end, want);
    } else {
        report->maps_refused.store(0);
        report->fired = false;
        o = in_child(data, size, out);
        o.out = contents(out);
        o.offset = lseek(0, 0, SEEK_CUR);
        if (p.fault == refused) {
            // Every group before the refused window's is out, and nothing after.
            off_t end = groups_end_before_window(p, g, c.body, c.k);
            Serial before = serially(p, c.body.data(), (size_t)(end - g.start), false);
            size_t want = before.out.size();
            RUN_CHECK(report->maps_refused.load() > 0, want);
            RUN_CHECK(o.status == 1 && o.by_exit, want);
            RUN_CHECK(says_read_error(o.err, p.error), want);
            RUN_CHECK(o.out == before.out, want);
            RUN_CHECK(o.offset == end, want);
        } else {
            // The group whose offset move cut the file is out, and nothing after it;
            // a reader that faults past the new end may end the run while it is written.
            RUN_CHECK(report->fired, 0);
            size_t from = (size_t)(report->before - g.start), to = (size_t)(report->at - g.start);
            RUN_CHECK(from <= to && to <= c.body.size(), 0);
            Serial least = serially(p, c.body.data(), from, false);
            Serial most = serially(p, c.body.data(), to, false);
            size_t want = most.out.size();
            RUN_CHECK(o.offset == report->at, want);
            if (o.status == 0) {
                RUN_CHECK(report->at == g.end, c.whole.out.size());
                RUN_CHECK(o.out == c.whole.out, c.whole.out.size());
            } else {
                RUN_CHECK(o.status == 1, want);
                RUN_CHECK(says_read_error(o.err, EIO), want);
                RUN_CHECK(is_prefix(least.out, o.out), least.out.size());
                RUN_CHECK(is_prefix(o.out, most.out), want);
            }
        }
    }
    if (getenv("ENGINE_FUZZ_VERBOSE"))
        describe(p, g, c.k, o, 0);
    map_fault.fd.store(-1);
    cut_fault.fd.store(-1);
    close(out);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    return 0;
}
