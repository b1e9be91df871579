/*
 * Classes a descriptor by the file type that fstat reports, so its data and offset stay untouched.
 */
#include "output_kind.h"

#include <sys/stat.h>

OutputKind output_kind(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return OutputKind::unknown;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return OutputKind::pipe;
    if (S_ISREG(st.st_mode))
        return OutputKind::file;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return OutputKind::device;
    // A directory's descriptor, for one, passes every test and ends here.
    return OutputKind::unknown;
}
