// The sequence every byte tool runs, so that each tool's main says only what its steps
// are: it refuses to read its own output, widens an output pipe, starts the output,
// takes descriptor 0 as the input, works the mapped part on threads where the table of
// thread_policy.h says they pay, and the rest one block at a time on its own thread.
#pragma once

#include "input_source.h"
#include "thread_policy.h"

#include <cstddef>

struct ToolSteps {
    ByteTool tool;
    unsigned char *in;  // the serial loop's read buffer
    size_t in_size;
    unsigned char *out;  // the output's buffer for one thread (start_output); may be `in`
    size_t out_size;
    void *state;  // the tool's own, for the steps
    // The serial loop's step: works one block of input and commits its output.
    void (*block)(const ToolSteps &steps, InputSource &input, InputBlock block);
    // Works the rest of the mapped part on `workers` threads, or leaves it to the
    // serial loop.
    void (*threaded)(const ToolSteps &steps, InputSource &input, int workers);
};

// Runs the steps over descriptor 0 to its end. Returns with everything committed, for
// the tool to end its stream and call finish_output.
void run_byte_tool(const ToolSteps &steps);

// The serial loop from where input stands until at least `limit` bytes were read or the
// input ended; returns the bytes read.
size_t work_serially(const ToolSteps &steps, InputSource &input, size_t limit);
