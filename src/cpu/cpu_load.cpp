/*
 * Turns the growth of the system's and this process's CPU counters between two samples into a
 * count of cores in use elsewhere, and lowers a thread limit by that count. The last sample and
 * estimate are shared by every caller under one mutex. A new sample replaces the old one only once
 * the window is long enough, so frequent calls reuse the estimate.
 */
#include "cpu/cpu_load.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#if defined(__linux__)
#include <time.h>
#include <unistd.h>
#endif

namespace {

// Samples closer together than this say too little: the system counts its
// time in ticks of 10 ms a core.
const double kShortestWindowSeconds = 0.05;

#if defined(__linux__)

// Running totals, so only the difference between two samples means anything.
struct load_sample {
  double busy_ticks = 0, all_ticks = 0;  // of every core, from /proc/stat
  double own_seconds = 0;                // this process's CPU time, all its threads
  double wall_seconds = 0;
};

bool read_load_sample(load_sample* s) {
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return false;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  const int read = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait,
                               &irq, &softirq, &steal);
  std::fclose(f);
  // The first four counts are enough; later ones that a kernel does not report stay 0.
  if (read < 4) return false;
  s->busy_ticks = static_cast<double>(user + nice + system + irq + softirq + steal);
  s->all_ticks = s->busy_ticks + static_cast<double>(idle + iowait);
  timespec own{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return false;
  s->own_seconds = static_cast<double>(own.tv_sec) + own.tv_nsec * 1e-9;
  s->wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return true;
}

#endif

}  // namespace

int cores_busy_elsewhere() {
#if defined(__linux__)
  static std::mutex guard;
  static load_sample last;
  static bool have_last = false;
  static int estimate = 0;
  const std::lock_guard<std::mutex> lock(guard);
  load_sample now;
  // Returning before `last` moves lets the window keep growing under rapid calls.
  if (have_last && std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() -
                           last.wall_seconds < kShortestWindowSeconds)
    return estimate;
  if (!read_load_sample(&now)) return estimate;
  if (have_last) {
    const double window = now.wall_seconds - last.wall_seconds, ticks = now.all_ticks - last.all_ticks;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (window > 0 && ticks > 0 && cores > 0) {
      // Over 0.1 s on 15 cores, 120 busy ticks of 150 make 12 cores; 0.4 s of own time makes 4,
      // leaving 8.
      const double busy = (now.busy_ticks - last.busy_ticks) / ticks * static_cast<double>(cores);
      const double own = (now.own_seconds - last.own_seconds) / window;
      // The two clocks differ in resolution, so own can exceed busy; the difference is held at 0.
      estimate = static_cast<int>(std::lround(std::max(0.0, busy - own)));
    }
  }
  last = now, have_last = true;
  return estimate;
#else
  return 0;
#endif
}

int threads_beside_other_work(int limit) {
  if (limit <= 2) return limit;
  const int others = cores_busy_elsewhere();
  if (others == 0) return limit;
#if defined(__linux__)
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
#else
  const long cores = limit;
#endif
  // With 15 cores and limit 15, 8 busy elsewhere leave 7 threads, and 14 leave 2.
  const long left = std::max<long>(cores - others, 2);
  return static_cast<int>(std::min<long>(limit, left));
}
