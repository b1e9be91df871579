// The engine's invariants. ENGINE_ASSERT is checked in the debug, sanitizer and fuzzing
// builds; ENGINE_CHECK in every build, for the few checks cheap enough to keep: either
// way a broken invariant writes what broke and aborts, so that a fault in the threads
// never hangs and never ends with status 0.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ENGINE_CHECK(cond)                                                                         \
    ((cond) ? (void)0                                                                              \
            : (fprintf(stderr, "%s:%d: thread engine invariant broken: %s\n", __FILE_NAME__,      \
                       __LINE__, #cond),                                                           \
               abort()))

#if !defined(NDEBUG) || defined(KERNEL_CHECKS)
#define ENGINE_CHECKED 1
#define ENGINE_ASSERT(cond) ENGINE_CHECK(cond)
#else
#define ENGINE_CHECKED 0
#define ENGINE_ASSERT(cond) ((void)0)
#endif
