// Preloaded into a program under test, with no_tmpfile.cpp: renameat2 fails with EINVAL,
// as on a filesystem without RENAME_NOREPLACE, and a file with no name cannot be made, so
// tests reach the way a named temporary is put in place there.
#include <cerrno>
#include <cstdio>

extern "C" int renameat2(int, const char *, int, const char *, unsigned int)
{
    errno = EINVAL;
    return -1;
}
