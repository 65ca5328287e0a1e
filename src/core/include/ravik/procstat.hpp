// What the kernel tells of a process in /proc/<pid>/stat.
#pragma once

namespace ravik {

struct ProcessStat {
    char state = '?';              // R, S, D, T (stopped), t (traced), Z, ...
    long ppid = 0;                 // its parent
    long pgrp = 0;                 // its process group
    unsigned long long cpu = 0;    // processor time used, user and system, in clock ticks
};

// Reads the stat line of process `pid` into `out`; false when the process
// is gone or the line cannot be read.  Needs no GIL.
bool read_process_stat(long pid, ProcessStat &out);

}  // namespace ravik
