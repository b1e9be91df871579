// Drives rlepack's threaded loop as rlepack does, inside the test's own process: the
// input a file on descriptor 0 whose offset stands at `start`, read through open_input;
// pack_mapped_on_threads on `workers` threads in pieces of `piece` bytes, writing into a
// memory file; then whatever it left, packed serially, and the last run closed.
#pragma once

#include "blockio.h"
#include "input_source.h"
#include "overlapped_output.h"
#include "pack.h"
#include "pack_threads.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

struct ThreadedRun {
    std::string packed;  // all that was written
    PackState carry;     // the open run before pack_finish closed it
    off_t offset = -1;   // descriptor 0's offset once all was read
};

inline int memory_file_holding(const std::string &bytes)
{
    int fd = memfd_create("threaded_pack", 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
        perror("memfd");
        abort();
    }
    return fd;
}

inline std::string memory_file_bytes(int fd)
{
    std::string s((size_t)lseek(fd, 0, SEEK_END), '\0');
    if (pread(fd, s.data(), s.size(), 0) != (ssize_t)s.size())
        abort();
    return s;
}

inline ThreadedRun pack_on_threads(const std::string &file, off_t start, int workers, size_t piece,
                                   PackState carry = {})
{
    int saved_stdin = dup(0);
    int in = memory_file_holding(file);
    dup2(in, 0);
    close(in);
    lseek(0, start, SEEK_SET);
    int out = memfd_create("threaded_pack_out", 0);

    std::vector<unsigned char> buf(io_block_size), packed(pack_bound(io_block_size));
    start_output(out, packed.data(), packed.size());
    InputSource input = open_input(0);
    pack_mapped_on_threads(input, carry, workers, piece);
    for (InputBlock b; (b = next_block(input, buf.data(), buf.size())).size > 0;) {
        size_t n = pack_block(carry, b.data, b.size, packed.data());
        confirm_held(input);
        write_all(out, packed.data(), n);
    }
    ThreadedRun run;
    run.carry = carry;
    write_all(out, packed.data(), pack_finish(carry, packed.data()));
    finish_output();
    run.offset = lseek(0, 0, SEEK_CUR);
    run.packed = memory_file_bytes(out);
    close(out);
    dup2(saved_stdin, 0);
    close(saved_stdin);
    return run;
}
