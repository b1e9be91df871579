// Preloaded into a program under test: renameat2 fails with EINVAL, as on a filesystem
// without RENAME_NOREPLACE, so tests reach the way a new file is put in place there.
#include <cerrno>
#include <cstdio>

extern "C" int renameat2(int, const char *, int, const char *, unsigned int)
{
    errno = EINVAL;
    return -1;
}
