// The one engine that runs the byte tools' threads over a mapped input. The mapped part
// is cut every `piece` bytes; workers take the pieces in order, each finds its piece in a
// window of the input mapped for all of them, makes the piece's output into a buffer and
// the output is written in the pieces' order. What a piece's output is, and where a
// piece really starts after its cut, come from the tool's kernel (packing, unpacking,
// sifting); taking pieces, the windows, the turns, the check that the file still holds
// what was read, descriptor 0's offset, and how the run ends come from here.
//
// A group is the output of one piece and of the pieces after it that join it: a piece
// whose start the kernel cannot find after its cut is made by the worker of the piece
// before, which reads on into it. Groups are written whole and in order, each once; the
// file is confirmed to still hold every byte a group's output came from before any of
// it is written, and descriptor 0's offset is moved to the group's end once it is out,
// where read() would have left it.
//
// A window that cannot be mapped for want of memory (ENOMEM, EAGAIN) ends the threads'
// part before the first group that needed it: the input goes on from the end of the last
// group written, for the caller to read with read(). Any other failure to map, or a file
// cut short under the workers, ends the process with the "read error" line once every
// group before it is out.
#pragma once

#include "input_source.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t no_start = SIZE_MAX;

// The bytes of one piece, as its window holds them.
struct PieceBytes {
    const unsigned char *data;  // from the piece's cut
    size_t size;                // to the next cut, or to the end of the mapped part
    size_t readable;            // to the end of the window: size, and the overhang past it
};

// What a worker's kernel is given to make one group, and says back of it.
struct PieceTask {
    uint32_t first;   // the piece the group starts in
    size_t from;      // where the group starts: an offset from that piece's cut
    PieceBytes bytes;  // of the piece being made (first, or one that joined the group)
    void *buffer;     // the group's output buffer (PieceKernel::buffer_size bytes)
    // Set by make: the first piece after the group (first + 1 unless pieces joined it),
    // and where the group's bytes end, as an offset from the cut of `after`.
    uint32_t after;
    size_t end;
    int error;  // set by the engine: why a piece that joined could not be read, or 0
    uint32_t reading;  // the piece whose bytes are in `bytes`
    // The engine's own.
    bool has_turn;     // part of the group is out: the turn is held until it is done
    bool given_up;     // the run stopped before the group: it is not written
};

struct PieceKernel {
    const char *thread_name;  // for ps and top
    // Output buffers a worker may hold: made groups waiting for their turn. With one, a
    // worker writes each group itself in its turn, out of the cache of the core that made
    // it; with more, whoever holds the turn writes every group that is ready.
    uint32_t buffers_per_worker;
    size_t buffer_size;
    // Bytes past a piece's end that start may read to find where the next one starts.
    size_t overhang;
    // Where the group of the piece whose cut is at `at_cut` starts, as an offset from the
    // cut (before the next cut), or no_start when the piece joins the one before it. The
    // same bytes always give the same answer. nullptr: every piece starts at its cut.
    size_t (*start)(const unsigned char *at_cut, size_t readable);
    // On a worker: makes the output of the group from task.bytes.data + task.from into
    // task.buffer, reading on into the pieces after it with next_piece_bytes and writing
    // a full buffer with write_group_so_far, and sets after and end. The default, left as
    // the engine sets it, is the one piece to its end.
    void (*make)(PieceTask &task);
    // In turn: writes what make left in the buffer, through output_write (overlapped_output.h),
    // and returns how many bytes it wrote.
    size_t (*write)(void *buffer);
};

// The workers share windows of about this much of the input, each holding several
// pieces, rather than one mapping a piece: every unmapping stops the other processors to
// flush their address caches, and at a mapping a piece those stops and the mappings' own
// cost were much of the threads' time (bench/README.md).
inline constexpr size_t shared_window_size = size_t{8} << 20;

inline uint32_t pieces_per_window(size_t piece)
{
    return piece < shared_window_size ? (uint32_t)(shared_window_size / piece) : 1;
}

struct PiecePlan {
    size_t piece;            // bytes between cuts, at least 1
    uint32_t window_pieces;  // pieces a shared window holds, at least 1
    int workers;             // 1 .. piece_mappers
};

// For make: the bytes of the piece after task.bytes', for a group that reads on into it;
// false, with task.error set, when they cannot be mapped. The group then ends there:
// make sets after to that piece and end to 0, and leaves in its buffer what it made so far.
bool next_piece_bytes(PieceTask &task);

// For make: whether task.bytes is the last piece of the mapped part.
bool last_piece(const PieceTask &task);

// For make: waits for the group's turn, which it keeps until the group is done, and
// writes the buffer, once the file is known to still hold what was read so far. False
// when the run stopped before the group, or the file was cut short: make then returns
// at once, and nothing more of the group is written.
bool write_group_so_far(PieceTask &task);

struct PieceRunEnd {
    bool ran;           // false: no worker could start, and nothing was read or written
    off_t groups_end;   // the input offset where the last group written ends
};

// Runs the rest of input's mapped part in pieces on plan.workers threads while the caller
// waits; input then reads on from groups_end. Returns ran = false when nothing is left of
// the mapped part or no worker could be started.
PieceRunEnd run_pieces(InputSource &input, const PiecePlan &plan, const PieceKernel &kernel);
