// rlepack's mapped input packed on several threads: workers pack pieces of about 1 MiB
// apart, and the calling thread joins them in order and writes them out.
#pragma once

#include "input_source.h"
#include "pack.h"

// Workers used for an input with `left` mapped bytes on a processor set of `cpus`:
// at most 4, at most cpus, and none (pack serially) for a small input or one processor.
int packing_workers(size_t left, int cpus);

// Processors this process may run on (its affinity mask).
int usable_processors();

// Packs the rest of input's mapped part onto pending, writing every item that closes to
// out_fd in order, on up to `workers` threads; input then reads on after the mapped part.
// Returns false, having read and written nothing, when no thread could be started.
// Any failure ends the process with its fatal-error line, as the serial loop would.
bool pack_mapped_on_threads(InputSource &input, PackState &pending, int out_fd, int workers);
