#include "input_source.h"

#include "blockio.h"
#include "cgroup_limits.h"
#include "cleanup.h"
#include "debug.h"
#include "readahead.h"
#include "wrappers.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mappings that a SIGBUS may come from, read by the handler: a length of 0 marks
// a free slot. A slot's length is cleared before its mapping goes.
struct LiveWindow {
    std::atomic<uintptr_t> base{0};
    std::atomic<size_t> length{0};
};
LiveWindow live_windows[window_slots];

// Async-signal-safe: the bus error handler's test of a faulting address.
bool in_live_window(uintptr_t address)
{
    for (const LiveWindow &w : live_windows) {
        size_t length = w.length.load();
        if (length != 0 && address - w.base.load() < length)
            return true;
    }
    return false;
}

// No system call: the C library keeps the size the kernel handed the process at start-up.
off_t page_size()
{
    return sysconf(_SC_PAGESIZE);
}

// Maps [offset, offset + n) from the page that holds offset; nullptr when that fails.
MappedPiece map_range(int fd, off_t offset, size_t n, int slot)
{
    MappedPiece piece;
    off_t start = offset - offset % page_size();
    size_t length = (size_t)(offset - start) + n;
    void *p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, start);
    if (p == MAP_FAILED)
        return piece;
    // Hints only: their failure changes nothing but speed.
    (void)madvise(p, length, MADV_SEQUENTIAL);
    advise_if_uncached(p, length);
    piece.base = static_cast<unsigned char *>(p);
    piece.length = length;
    piece.data = piece.base + (offset - start);
    live_windows[slot].base.store((uintptr_t)p);
    live_windows[slot].length.store(length);
    return piece;
}

void unmap_range(unsigned char *base, size_t length, int slot)
{
    live_windows[slot].length.store(0);
    munmap(base, length);
}

void drop_window(InputSource &src)
{
    if (!src.window)
        return;
    unmap_range(src.window, src.window_length, 0);
    src.window = nullptr;
    src.window_length = 0;
}

// Leaves the mapping: the rest is read with read() from src.next, where the
// descriptor's offset already stands.
void leave_mapping(InputSource &src)
{
    drop_window(src);
    src.mapped = false;
}

// Replaces the window, all of whose bytes have been handed out, by the next one.
bool next_window(InputSource &src)
{
    drop_window(src);
    size_t n = (size_t)(src.end - src.next);
    if (n > input_window_size)
        n = input_window_size;
    MappedPiece w = map_range(src.fd, src.next, n, 0);
    if (!w.base)
        return false;
    src.window = w.base;
    src.window_length = w.length;
    src.window_offset = src.next - (w.data - w.base);
    return true;
}

}  // namespace

InputSource open_input(int fd)
{
    InputSource src;
    src.fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return src;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at >= st.st_size)
        return src;
    // A mapping of no more than a read block holds no more than reading it would touch,
    // so only a larger input asks its memory group (which costs a process's start some
    // reads of /proc and /sys).
    if (st.st_size - at > (off_t)io_block_size && memory_room() < mapping_room)
        return src;
    catch_bus_errors(in_live_window);
    src.mapped = true;
    src.next = at;
    src.end = st.st_size;
    return src;
}

InputBlock next_block(InputSource &src, unsigned char *buf, size_t cap)
{
    if (src.mapped && src.next < src.end) {
        bool live = src.window && src.next < src.window_offset + (off_t)src.window_length;
        if (live || next_window(src)) {
            off_t window_end = src.window_offset + (off_t)src.window_length;
            size_t n = (size_t)(window_end - src.next);
            if (n > cap)
                n = cap;
            const unsigned char *data = src.window + (src.next - src.window_offset);
            src.next += (off_t)n;
            src.held_to = src.next;
            Lseek(src.fd, src.next, SEEK_SET);  // where read() would have left it
            return {data, n};
        }
    }
    // The mapped part is done, or this file cannot be mapped (or no more of it).
    if (src.mapped)
        leave_mapping(src);
    src.held_to = 0;
    return {buf, (size_t)Read(src.fd, buf, cap)};
}

bool still_held(const InputSource &src, off_t end)
{
    struct stat st;
    if (fstat(src.fd, &st) != 0)
        err_sys("read error");
    return st.st_size >= end;
}

bool pass_mapped_through(const InputSource &src, off_t end)
{
    if (!still_held(src, end))
        return false;
    Lseek(src.fd, end, SEEK_SET);
    return true;
}

void confirm_held(const InputSource &src)
{
    if (src.held_to > 0 && !still_held(src, src.held_to)) {
        // Cut short while read: what was read past the new end may be zeros it never held.
        errno = EIO;
        err_sys("read error");
    }
}

MappedPiece map_piece(const InputSource &src, off_t offset, size_t n, int slot)
{
    return map_range(src.fd, offset, n, slot);
}

void unmap_piece(MappedPiece &piece, int slot)
{
    if (piece.base)
        unmap_range(piece.base, piece.length, slot);
    piece = MappedPiece{};
}

void skip_mapped(InputSource &src, off_t offset)
{
    drop_window(src);
    src.next = offset;
    src.held_to = 0;
    Lseek(src.fd, offset, SEEK_SET);
    if (offset >= src.end)
        src.mapped = false;
}
