#include "unpack_cuts.h"

namespace {

constexpr int phases = long_item_size;

// The size of the item at p[i], or 0 when telling it, or holding it, needs bytes at or
// past n.
size_t item_size(const unsigned char *p, size_t n, size_t i)
{
    if (i >= n)
        return 0;
    size_t size = p[i] != escape_byte ? 1
                  : i + 2 >= n        ? 0
                  : p[i + 2] != 0     ? short_item_size
                                      : long_item_size;
    return size <= n - i ? size : 0;
}

}  // namespace

size_t meeting_boundary(const unsigned char *p, size_t n, size_t cut, size_t reach)
{
    if (cut > n || n - cut < (size_t)(phases - 1))
        return no_boundary;
    size_t at[phases];
    for (int k = 0; k < phases; k++)
        at[k] = cut + (size_t)k;
    for (;;) {
        size_t lo = at[0], hi = at[0];
        for (size_t a : at) {
            lo = a < lo ? a : lo;
            hi = a > hi ? a : hi;
        }
        if (hi - cut > reach)
            return no_boundary;  // they can meet no nearer than hi
        if (lo == hi)
            return lo;
        size_t step = item_size(p, n, lo);
        if (step == 0)
            return no_boundary;  // a parse runs off the end before the others reach it
        for (size_t &a : at)
            if (a == lo)
                a += step;
    }
}

size_t piece_start_after_cut(const unsigned char *at_cut, size_t left, size_t piece_size)
{
    if (piece_size == 0)
        return no_boundary;
    size_t n = left < cut_search_span ? left : cut_search_span;
    // Meeting before the next cut keeps every piece's start before the next one's, as
    // the next one's is at least 6 bytes past its cut.
    size_t reach = piece_size - 1 < cut_search_reach ? piece_size - 1 : cut_search_reach;
    size_t q = meeting_boundary(at_cut, n, 0, reach);
    return q < left ? q : no_boundary;
}
