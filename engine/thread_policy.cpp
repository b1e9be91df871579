#include "thread_policy.h"

#include "input_source.h"

#include <algorithm>

namespace {

constexpr size_t mib = size_t{1} << 20;

struct ThreadRow {
    size_t from;  // mapped bytes below which the threads' start costs more than they save
    // The most workers into each kind of output, in OutputKind's order: pipe, file,
    // device, unknown. Into a pipe the copy through it bounds the tool (rlepack's
    // threads there depend on its sample). Into a regular file the writes into the page
    // cache, one worker's after another's, bound the packer and the sifter beyond four;
    // there the unpacker's own thread with the writer thread is ahead of any workers.
    int into[4];
};

constexpr ThreadRow rows[] = {
    /* pack */ {4 * mib, {piece_mappers, 4, piece_mappers, piece_mappers}},
    /* unpack */ {16 * mib, {0, 0, piece_mappers, piece_mappers}},
    /* sift */ {16 * mib, {0, 4, piece_mappers, piece_mappers}},
};

}  // namespace

int thread_count(ByteTool tool, size_t mapped, OutputKind kind, int cpus)
{
    const ThreadRow &row = rows[(int)tool];
    if (mapped < row.from || cpus < 2)
        return 0;
    return std::min(row.into[(int)kind], cpus);
}

size_t threads_from(ByteTool tool)
{
    return rows[(int)tool].from;
}

bool threads_pay_into_pipe(size_t in, size_t out)
{
    // The threads are ahead once the output is a third of the input or less, where one
    // thread is held by its packing and not by the pipe.
    return out * 3 <= in;
}
