// SPDX-License-Identifier: MIT
// Memory figures of the benchmark's own process, read without allocating on the measured heap.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace ordela::bench {

/// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read (the process
/// has gone).
inline long ProcessStatusKiB(int pid, const char* field)
{
    char path[64];
    if (pid > 0)
        std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    else
        std::snprintf(path, sizeof path, "/proc/self/status");
    std::FILE* status = std::fopen(path, "r");
    if (!status)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

/// The same field of this process.
inline long StatusKiB(const char* field)
{
    return ProcessStatusKiB(0, field);
}

/// The RSS in KiB of every process below this one (the browser's renderer, GPU and utility
/// processes), and how many there are. Read from /proc/*/stat.
struct Descendants
{
    long rssKiB = 0;
    int count = 0;
    char each[512] = {}; // "renderer 123456 gpu-process 2345 ..." (kB)
};

// The browser's process kind from its command line (--type=renderer), or its name.
inline void ProcessKind(int pid, char* kind, size_t size)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    std::snprintf(kind, size, "pid%d", pid);
    std::FILE* file = std::fopen(path, "r");
    if (!file)
        return;
    char text[8192];
    const size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    for (size_t at = 0; at < length; at += std::strlen(text + at) + 1) {
        if (std::strncmp(text + at, "--type=", 7) == 0) {
            std::snprintf(kind, size, "%s", text + at + 7);
            return;
        }
    }
}

inline Descendants DescendantsOfSelf()
{
    struct Entry
    {
        int pid;
        int parent;
    };
    Entry entries[4096];
    int n = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* item = n < 4096 ? ::readdir(proc) : nullptr) {
            const int pid = std::atoi(item->d_name);
            if (pid <= 0)
                continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
            std::FILE* stat = std::fopen(path, "r");
            if (!stat)
                continue;
            char text[512];
            const size_t length = std::fread(text, 1, sizeof text - 1, stat);
            std::fclose(stat);
            text[length] = 0;
            // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
            const char* close = std::strrchr(text, ')');
            int parent = 0;
            char state = 0;
            if (close && std::sscanf(close + 1, " %c %d", &state, &parent) == 2)
                entries[n++] = Entry{pid, parent};
        }
        ::closedir(proc);
    }
    Descendants result;
    int family[4096];
    int members = 1;
    family[0] = int(::getpid());
    for (int i = 0; i < members; ++i) {
        for (int e = 0; e < n; ++e) {
            if (entries[e].parent == family[i] && members < 4096) {
                family[members++] = entries[e].pid;
                const long rss = ProcessStatusKiB(entries[e].pid, "VmRSS");
                if (rss > 0) {
                    result.rssKiB += rss;
                    ++result.count;
                    char kind[64];
                    ProcessKind(entries[e].pid, kind, sizeof kind);
                    const size_t used = std::strlen(result.each);
                    std::snprintf(result.each + used, sizeof result.each - used, "%s%s %ld", used ? "  " : "", kind,
                                  rss);
                }
            }
        }
    }
    return result;
}

/// Least squares over (x, y): the slope and r².
struct Fit
{
    double slope = 0;
    double r2 = 0;
};

inline Fit FitLine(const double* x, const double* y, int n)
{
    Fit fit;
    if (n < 2)
        return fit;
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (int i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
        syy += y[i] * y[i];
    }
    const double vx = n * sxx - sx * sx;
    const double vy = n * syy - sy * sy;
    const double cov = n * sxy - sx * sy;
    if (vx <= 0)
        return fit;
    fit.slope = cov / vx;
    fit.r2 = vy > 0 ? cov * cov / (vx * vy) : 1;
    return fit;
}

} // namespace ordela::bench
