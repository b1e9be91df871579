// Read-ahead advice for a window of a file mapping, asked for only where it can help.
#pragma once

#include <cstddef>

// Advises the kernel to read [p, p + len) of a file mapping in ahead of use (WILLNEED),
// unless a probe of a few of its pages finds them already in the page cache: on a cached
// window the advice only walks the cache and finds nothing to read, which costs time
// (bench/README.md). p is page aligned. A hint only: a failure changes nothing but speed.
void advise_if_uncached(void *p, size_t len);
