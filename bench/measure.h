// What the benchmark programs measure of their own process: peak memory,
// CPU time, and the bytes the process sent to storage.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace klv::bench {

inline long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kilobytes on Linux
}

// User and system time of the process so far.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// The bytes the kernel counts as sent to storage for this process
// ("write_bytes" of /proc/self/io: a page counts each time the process
// dirties it again after it was written out); -1 where that is not told.
// Read with stdio: the figure is the kernel's, not a file of the job.
inline long long storage_written_bytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  long long bytes = -1;
  char line[128];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "write_bytes:", 12) == 0) bytes = std::atoll(line + 12);
  }
  std::fclose(f);
  return bytes;
}

}  // namespace klv::bench
