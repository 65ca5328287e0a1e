/*
 * Reads a process's state, parent, group and CPU time from its /proc stat line, returning false
 * when that cannot be opened or parsed.
 */
#include <ravik/procstat.hpp>

#include <cstdio>
#include <cstring>

namespace ravik {

bool read_process_stat(long pid, ProcessStat &out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::FILE *file = std::fopen(path, "re");
    if (file == nullptr)
        return false;
    char text[1024];
    const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[size] = '\0';
    // The command name, in parentheses, may itself hold any character.
    const char *rest = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    // Suppressed %* fields are not counted, so a full match gives 5; on a shorter one `out` may
    // already be partly overwritten.
    if (rest == nullptr ||
        std::sscanf(rest + 1, " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &out.state,
                    &out.ppid, &out.pgrp, &user, &system) != 5)
        return false;
    out.cpu = user + system;
    return true;
}

}  // namespace ravik
