#pragma once
// How many threads the CPU back end's sweeps and transforms of a map use.
#include <omp.h>

#include <cstddef>

// Maps of fewer pixels run their transforms and the sweeps around them on one
// thread. More threads are a little faster on an idle machine, but each of
// the twenty or so parallel steps of a small unwrap ends at a barrier, and
// with another process busy on a core the waiting thread spins until the
// scheduler's next tick: then the unwrap takes many times longer
// (docs/performance.md).
const size_t kParallelFrom = size_t{1} << 20;

// The threads for a map of `pixels`: one below kParallelFrom, else
// OpenMP's limit for this thread.
inline int cpu_threads_for(size_t pixels) { return pixels < kParallelFrom ? 1 : omp_get_max_threads(); }
