// The byte tools' one input: descriptor 0, read through mapped windows when it is a
// regular file, and with read() otherwise (pipes, terminals, sockets, files that cannot
// be mapped or that report size 0, as /proc and /sys do).
//
// A mapped input yields exactly the bytes read() would: it starts at the descriptor's
// offset, covers the size seen at the start, and then reads on with read() from there,
// so bytes appended meanwhile still come. The descriptor's offset is moved past every
// block as it is handed out, as read() would have moved it. A window that cannot be
// mapped (no address space left, say) makes the input go on with read() from there.
//
// A file that shrinks under a live window makes its reader fault (SIGBUS) past the page
// that holds the new end: the process then writes the "read error" fatal-error line with
// EIO, runs the cleanup it was given (cleanup.h), and ends with status 1. A SIGBUS for any
// other address keeps its default action. Within that last page the bytes past the new
// end read as zeros, with no fault: so output made from a mapped block is written or
// handed over only after confirm_held, which checks that the file still reaches the
// block's end, and ends the same way if it does not.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Windows that the threads may have mapped at once besides the serial reader's, in
// slots 1 .. piece_mappers (slot 0 is the serial reader's); the threads' engine counts
// them (piece_engine.cpp). Six, the most workers any tool runs: more ran no faster and
// held more memory (bench/README.md).
inline constexpr int piece_mappers = 6;
inline constexpr int window_slots = 1 + piece_mappers;

struct InputSource {
    int fd = 0;
    bool mapped = false;              // still handing out the mapped part
    off_t next = 0;                   // file offset of the next byte to hand out
    off_t end = 0;                    // the size seen at the start: where read() takes over
    unsigned char *window = nullptr;  // the live mapping, page aligned
    off_t window_offset = 0;          // file offset of window[0]
    size_t window_length = 0;
    off_t held_to = 0;  // end of the last block handed out when it was mapped, else 0
};

struct InputBlock {
    const unsigned char *data;
    size_t size;  // 0 at end of input
};

// Unmapped behind the reader, windows of this size keep the resident input small while
// costing one mmap per 16 blocks.
inline constexpr size_t input_window_size = size_t{4} << 20;

// A mapped window's pages stay resident while it is read, and its read-ahead brings a whole
// window in at once, charged to the process's memory group when they come from the disk;
// the page cache that read() fills is free to be reclaimed behind it. So the input is
// mapped only where the group leaves room for two windows: one for the live window, one
// for the process's own blocks touched later and for what else in the group grows
// meanwhile. With less room the mapped reader was seen to fault its pages in again and
// again, and to be killed by the group's out-of-memory killer, where read() went on.
inline constexpr size_t mapping_room = 2 * input_window_size;

// Takes fd (as set up) as the input; maps it when it is a regular file with bytes left
// before its end, and the process's memory group leaves room for its windows
// (cgroup_limits.h).
InputSource open_input(int fd);

// The next bytes of input, at most cap: from the live window, or read() into buf. They
// stay valid until the next call. A failed read ends the process with its fatal-error
// line.
InputBlock next_block(InputSource &src, unsigned char *buf, size_t cap);

// Output made from the blocks handed out so far may be written or handed over: the file
// is known to still hold the last of them if it was mapped. The caller has read them by
// now, so what it read was in the file. Otherwise ends with the "read error" line (EIO).
void confirm_held(const InputSource &src);

// Whether the input file still reaches offset `end`: asked after reading mapped bytes
// before `end` and before writing what they gave. One fstat; a failed one ends the
// process with the "read error" line.
bool still_held(const InputSource &src, off_t end);

// For output made on other threads from mapped bytes before `end`, all read by now:
// true once the file is known to still hold them, with the descriptor's offset moved to
// `end`, where read() would have left it; false, with nothing moved, when the file was
// cut short meanwhile (report it with fail_reading(EIO)).
bool pass_mapped_through(const InputSource &src, off_t end);

// Bytes of the mapped part not handed out yet (0 when the input is not mapped).
inline size_t mapped_left(const InputSource &src)
{
    return src.mapped ? (size_t)(src.end - src.next) : 0;
}

// A piece of the mapped part, mapped by its own caller (any thread) in a window slot.
struct MappedPiece {
    unsigned char *base = nullptr;
    size_t length = 0;
    const unsigned char *data = nullptr;  // the piece's first byte, inside [base, base+length)
};

// Maps [offset, offset + n) of the input in window slot `slot` (1 .. piece_mappers);
// base is nullptr when the mapping failed, with errno saying why.
MappedPiece map_piece(const InputSource &src, off_t offset, size_t n, int slot);
void unmap_piece(MappedPiece &piece, int slot);

// Everything up to `offset` of the mapped part has been handed out by other means (the
// threaded packer): moves the descriptor's offset there, and when that is the end of the
// mapped part, goes on with read().
void skip_mapped(InputSource &src, off_t offset);
