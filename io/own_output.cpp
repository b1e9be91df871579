#include "own_output.h"

#include "file_identity.h"
#include "wrappers.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

void refuse_reading_own_output()
{
    // A descriptor that is closed or cannot be looked at is left to the first read or
    // write, which reports it as it always has.
    struct stat in, out;
    if (fstat(0, &in) != 0 || fstat(1, &out) != 0)
        return;
    if (!S_ISREG(out.st_mode) || !same_file(in, out))
        return;
    off_t offset = lseek(0, 0, SEEK_CUR);
    if (offset == -1 || offset >= in.st_size)
        return;  // nothing left to read: what is written is never read back
    static const char message[] = "L'entrada i la sortida son el mateix fitxer\n";
    Write(2, message, sizeof message - 1);
    exit(1);
}
