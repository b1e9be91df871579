// Exact item boundaries found from anywhere in a packed stream, so that pieces of one
// stream can be unpacked apart, each from a fresh UnpackState.
//
// An item is 1 byte (a literal), 3 (escape, byte, count) or 7 (escape, byte, 0 and a
// 32-bit count), and whether an escape starts a short or a long item is told by the
// byte two after it. Parsing item by item from each of cut, cut + 1, ..., cut + 6 gives
// seven parses; the true parse of the stream has an item boundary among those seven
// starts, since no item is longer than 7 bytes, and from there it is one of them. So
// a position that all seven parses reach is an item boundary of the true parse, whatever
// came before the cut.
#pragma once

#include "format.h"

#include <cstddef>
#include <cstdint>

// How far past a cut the parses may go before the cut is given up. On text, runny,
// image-like and random streams they meet within a few bytes; streams where they never
// meet are made of back-to-back long items, which hold few items per byte, so giving
// up after 4 KiB costs a few microseconds per cut, and then the piece joins the one
// before it.
inline constexpr size_t cut_search_reach = 4096;
// The bytes after a cut that the search may read.
inline constexpr size_t cut_search_span = cut_search_reach + long_item_size;

inline constexpr size_t no_boundary = SIZE_MAX;

// The first position q >= cut that all seven parses of p[0, n) from cut .. cut + 6
// reach, or no_boundary when they do not meet by cut + reach. A parse whose next item
// would need a byte at or past n cannot go on; n itself is a meeting point only when
// every parse ends there exactly.
size_t meeting_boundary(const unsigned char *p, size_t n, size_t cut,
                        size_t reach = cut_search_reach);

// Where a piece that starts at a cut, with cuts every piece_size bytes, begins: the
// offset from the cut of the meeting point of the `left` bytes from the cut (at most
// cut_search_span of them are read), or no_boundary when there is none before the end
// or before the next cut, so that the piece joins the one before it. Every caller that
// asks of the same cut, end and piece size gets the same answer, and each piece's start
// comes before the next one's.
size_t piece_start_after_cut(const unsigned char *at_cut, size_t left, size_t piece_size);
