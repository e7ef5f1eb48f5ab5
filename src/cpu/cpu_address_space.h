#pragma once
// The room an address-space limit (ulimit -v, as batch schedulers set) leaves
// this process, and how many threads of a given reservation fit in it. Where
// a limit refuses a thread, OpenMP's runtime ends the process and OpenBLAS's
// start-up retries for ever, so threads are sized to fit before they start.
#include <cstddef>

// Whether there is a limit, and the bytes it leaves beside what the process
// holds now.
struct address_room {
  bool limited = false;
  size_t bytes = 0;
};
address_room address_space_room();

// How many threads of `per_thread` bytes each fit in `share` of the room, at
// most `wanted`, at least 0; `wanted` without a limit.
int threads_that_fit(const address_room& room, int wanted, size_t per_thread, double share);

// The bytes a thread's stack reserves: the stack limit, as glibc takes it.
size_t thread_stack_bytes();
