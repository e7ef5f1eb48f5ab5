#pragma once
// How many threads the CPU back end's sweeps and transforms of a map use.
#include <omp.h>

#include <cstddef>

// Maps of fewer pixels run their transforms and the sweeps around them on one
// thread. Two threads made a warm 480 x 640 least-squares unwrap 1.6 ms
// instead of 2.5 ms, but each of its twenty or so parallel steps ends at a
// barrier, and with another process busy on one of the two cores the
// unwrap took about 60 ms instead of 3-5 ms: the waiting thread spins until
// the scheduler's next tick. On an 8-core virtual machine, eight threads
// made the conjugate-gradient sweeps of irls at 480 x 640 take 102 ms where
// one thread took 39 ms.
const size_t kParallelFrom = size_t{1} << 20;

// The threads for a map of `pixels`: one below kParallelFrom, else
// OpenMP's limit for this thread.
inline int cpu_threads_for(size_t pixels) { return pixels < kParallelFrom ? 1 : omp_get_max_threads(); }
