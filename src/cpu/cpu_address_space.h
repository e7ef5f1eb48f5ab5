#pragma once
// The room an address-space limit (ulimit -v, as batch schedulers set) leaves
// this process, and how many threads of a given reservation fit in it. Where
// a limit refuses a thread, OpenMP's runtime ends the process and OpenBLAS's
// start-up retries for ever, so threads are sized to fit before they start.
#include <cstddef>

// The bytes the limit leaves beside what the process holds now, or 0 when
// there is no limit (*limited false).
size_t address_space_room(bool* limited);

// How many threads of `per_thread` bytes each fit in `share` of the room, at
// most `wanted`, at least 0; `wanted` without a limit.
int threads_that_fit(int wanted, size_t per_thread, double share, size_t* room);

// The bytes a thread's stack reserves: the stack limit, as glibc takes it.
size_t thread_stack_bytes();
