// What the control groups of this process allow it: the processors its CPU quota pays for,
// and the memory it may still take before its group's limit. A container on a large host
// shows every processor in the affinity mask and all the host's memory in /proc/meminfo;
// only its groups say what it has.
//
// The groups are found as the kernel names them in /proc/self/cgroup: on cgroup v1 the line
// of the controller (cpu, memory), whose path lies under that controller's mount in
// /proc/self/mountinfo; on cgroup v2 the line "0::", under the cgroup2 mount. A limit set
// on any group up the path, to the top of the mount, binds too, and where both versions
// are mounted both are read; the least limit found wins. A file that is missing or cannot
// be read sets no limit.
//
// What the byte tools take, to weigh against memory_room(): their own memory (RssAnon of
// /proc/PID/status), and the pages of the input that their mappings hold resident (those
// of a mapped window that came from the disk are charged to the group; what read()
// brought into the page cache is reclaimed first and costs no room to speak of).
//   - On one thread, reading with read(): the static blocks in use, at most
//     io_block_size in and its output room (rlexpand's four blocks, rlepack's
//     pack_bound of one); with an output into a regular file, the writer thread's ring
//     of four buffers of the size given to start_output (overlapped_output.h), 4 MiB
//     for rlexpand's.
//   - On one thread through the mapping: the same, and the one live window,
//     input_window_size, all of it brought in at once by the read-ahead advice.
//   - On threads, for each worker: its own memory (sifting, half a piece, 1 MiB;
//     packing, PackedMemory, up to piece_bound of a 1 MiB piece, touched as far as the
//     packed piece reaches; unpacking, three output buffers of up to 640 KiB), and for
//     all of them up to piece_mappers shared windows of 8 MiB (piece_engine.h),
//     resident while a worker works in one. The figures measured for each tool, and the
//     limits at which each way of reading ran or stood still, are in bench/README.md
//     under "In a memory group".
#pragma once

#include <cstddef>

// Processors the CPU quota allows (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over
// cpu.cfs_period_us), rounded up, the least up the group's path: 150000 over 100000 is 2.
// 0 when no quota is set ("max", -1) or none can be read.
int quota_processors();

// Bytes this process may still take before its memory group's limit: for each group up
// the path, its limit (v2 the lesser of memory.max and memory.high, v1
// memory.limit_in_bytes) less what it uses now (memory.current, memory.usage_in_bytes)
// but for its inactive file pages, which reclaim takes first and a limit never runs
// short for; the least of these. SIZE_MAX when no limit is set or none can be read.
size_t memory_room();
