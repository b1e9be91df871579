// Preloaded into a program under test, with no_rename_noreplace.cpp and no_tmpfile.cpp:
// link and linkat fail with EPERM, as on a filesystem without hard links (which has
// neither RENAME_NOREPLACE nor files with no name), so tests reach the last way a new
// file is put in place there.
#include <cerrno>

extern "C" int link(const char *, const char *)
{
    errno = EPERM;
    return -1;
}

extern "C" int linkat(int, const char *, int, const char *, int)
{
    errno = EPERM;
    return -1;
}
