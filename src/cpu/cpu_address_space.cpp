/*
 * Turns the process's limits and present usage into a thread count: the room left, times a share,
 * divided by one thread's reservation, caps the number wanted. Without a limit, or off Linux, the
 * wanted count passes unchanged.
 */
#include "cpu/cpu_address_space.h"

#include <cstdio>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

address_room address_space_room() {
  address_room room;
#if defined(__linux__)
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return room;
  room.limited = true;
  // The process's address space now: the first field of /proc/self/statm, in pages.
  unsigned long long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const unsigned long long used = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  // Held at 0, because the unsigned difference would wrap to a huge room once usage exceeds the
  // limit.
  room.bytes = limit.rlim_cur > used ? static_cast<size_t>(limit.rlim_cur - used) : 0;
#endif
  return room;
}

int threads_that_fit(const address_room& room, int wanted, size_t per_thread, double share) {
  if (!room.limited) return wanted;
  // With 1 GiB of room, a share of 0.25 and 9 MiB a thread, 256 / 9 gives 28; per_thread must not
  // be 0.
  const size_t fit = static_cast<size_t>(static_cast<double>(room.bytes) * share) / per_thread;
  return static_cast<int>(fit < static_cast<size_t>(wanted) ? fit : static_cast<size_t>(wanted));
}

size_t thread_stack_bytes() {
  // Stays at 8 MiB where the limit cannot be read; an unlimited stack counts as 32 MiB.
  size_t bytes = size_t{8} << 20;
#if defined(__linux__)
  struct rlimit limit {};
  if (getrlimit(RLIMIT_STACK, &limit) == 0)
    bytes = limit.rlim_cur == RLIM_INFINITY ? size_t{32} << 20 : static_cast<size_t>(limit.rlim_cur);
#endif
  return bytes;
}
