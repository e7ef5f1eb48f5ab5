#pragma once
// How busy the machine is with other work, for the parallel steps on
// OpenMP's threads that wait for every one of them: matrix products one by
// one and the fixed pass's kernels between fast transforms. (The fixed pass
// through the matrices runs on threads of its own, cpu_worker_team.h.) On a
// machine whose cores other processes keep busy,
// each of those steps waits for its slowest thread, and a thread the
// scheduler has put aside stalls the rest until its next turn: with a CPU
// hog on every core of 15, the 480 x 640 fixed pass, its products and
// kernels one by one, took 150-160 ms on 15 threads, 21-48 ms on 2 and
// 38-81 ms on 1, against 7 ms idle on 15 (docs/performance.md).

// The cores that other processes kept busy over the last tenth of a second
// or so: the system's busy time (Linux's /proc/stat) less this process's
// own. 0 where the system does not say, and on the first call. Safe to call
// from any thread; it reads the system's figures at most every 50 ms.
int cores_busy_elsewhere();

// The threads for a step that waits for all of them: `limit`, but no more
// than the cores other processes leave, and at least 2 where limit allows.
// Every step it serves gives the same result on any number of threads.
int threads_beside_other_work(int limit);
