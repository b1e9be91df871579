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
// What the byte tools take, to weigh against memory_room() (the process's anonymous
// memory, RssAnon of /proc/PID/status, and the input's pages that a mapping holds):
//   - reading with read(), on one thread: the static blocks, below 1 MiB (rlexpand's
//     128 KiB in and 512 KiB out; evensift's and rlepack's 128 KiB each), and no input
//     pages held: what read() brought into the page cache is free to be reclaimed.
//   - reading a mapping on one thread: the same, and the one live window of the input
//     (input_window_size, 4 MiB), all of it brought in at once by the read-ahead advice.
//   - on threads: each worker's own memory (PieceKernel::memory_size, or the unpacker's
//     output buffers), and up to piece_mappers shared windows of 8 MiB, each resident
//     while a worker works in it. The figures measured for each tool are in
//     bench/README.md, under the memory groups.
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
