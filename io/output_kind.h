// What a byte tool's output descriptor is, which decides how its output is written
// (a writer thread into a regular file, one block a write into a pipe) and how many
// threads pay (thread_policy.h).
#pragma once

enum class OutputKind {
    pipe,     // a pipe or a socket: the copy through it bounds the tool
    file,     // a regular file: the copy into the page cache
    device,   // a character or block device, such as /dev/null or a terminal
    unknown,  // anything else, or fstat failed
};

OutputKind output_kind(int fd);
