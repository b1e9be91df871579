#include "byte_tool.h"

#include "blockio.h"
#include "output_kind.h"
#include "overlapped_output.h"
#include "own_output.h"
#include "worker_threads.h"

#include <cstdint>

size_t work_serially(const ToolSteps &steps, InputSource &input, size_t limit)
{
    size_t done = 0;
    InputBlock block;
    while (done < limit && (block = next_block(input, steps.in, steps.in_size)).size > 0) {
        steps.block(steps, input, block);
        done += block.size;
    }
    return done;
}

void run_byte_tool(const ToolSteps &steps)
{
    refuse_reading_own_output();
    widen_pipe(1);  // the output as set up: a pipe takes larger writes
    start_output(1, steps.out, steps.out_size);
    InputSource input = open_input(0);
    // The processors are asked for only where there is enough for threads: their count
    // reads the control groups' files, a cost a small file's run need not pay.
    size_t mapped = mapped_left(input);
    int workers = mapped >= threads_from(steps.tool)
                      ? thread_count(steps.tool, mapped, output_kind(1), usable_processors())
                      : 0;
    if (workers > 0)
        steps.threaded(steps, input, workers);  // what they leave is worked below
    work_serially(steps, input, SIZE_MAX);
}
