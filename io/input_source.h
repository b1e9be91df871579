// The byte tools' one input: descriptor 0, read through mapped windows when it is a
// regular file, and with read() otherwise (pipes, terminals, sockets, files that cannot
// be mapped or that report size 0, as /proc and /sys do).
//
// A mapped input yields exactly the bytes read() would: it starts at the descriptor's
// offset, covers the size seen at the start, and then reads on with read() from there,
// so bytes appended meanwhile still come. The descriptor's offset is moved past every
// window handed out, as read() would have moved it.
//
// A file that shrinks under a live window makes its reader fault (SIGBUS): the process
// then writes the "read error" fatal-error line with EIO, runs the cleanup it was given
// (cleanup.h), and ends with status 1. A SIGBUS for any other address keeps its default
// action.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Live window slots: 0 is the serial reader's, the others are for threads that map
// pieces of the input themselves.
inline constexpr int window_slots = 9;

struct InputSource {
    int fd = 0;
    bool mapped = false;              // still handing out the mapped part
    off_t next = 0;                   // file offset of the next byte to hand out
    off_t end = 0;                    // the size seen at the start: where read() takes over
    unsigned char *window = nullptr;  // the live mapping, page aligned
    off_t window_offset = 0;          // file offset of window[0]
    size_t window_length = 0;
};

struct InputBlock {
    const unsigned char *data;
    size_t size;  // 0 at end of input
};

// Size of one serial window.
inline constexpr size_t input_window_size = size_t{4} << 20;

// Takes fd (as set up) as the input; maps it when it is a regular file with bytes left
// before its end.
InputSource open_input(int fd);

// The next bytes of input, at most cap: from the live window, or read() into buf.
// A failed read ends the process with its fatal-error line.
InputBlock next_block(InputSource &src, unsigned char *buf, size_t cap);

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

// Maps [offset, offset + n) of the input in window slot `slot` (1 .. window_slots-1);
// base is nullptr when the mapping failed.
MappedPiece map_piece(const InputSource &src, off_t offset, size_t n, int slot);
void unmap_piece(MappedPiece &piece, int slot);

// Everything up to `offset` of the mapped part has been handed out by other means (the
// threaded packer): moves the descriptor's offset there, and when that is the end of the
// mapped part, goes on with read().
void skip_mapped(InputSource &src, off_t offset);
