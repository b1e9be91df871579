#include "sift.h"

size_t sift_even(const unsigned char *in, size_t n, unsigned char *out, bool first_odd)
{
    size_t kept = 0;
    for (size_t i = first_odd ? 1 : 0; i < n; i += 2)
        out[kept++] = in[i];
    return kept;
}
