#pragma once
// Threads of the process's own for parallel work whose steps wait for each
// other many times a call, and which must not lose its turns of the cores
// while it waits.
//
// OpenMP's threads spin between parallel regions and at their barriers
// (GCC's runtime for some milliseconds unless OMP_WAIT_POLICY is set before
// it loads). On a machine whose cores other processes keep busy, the
// scheduler counts that spinning against the thread, which then waits its
// turn behind the other process when there is work. With a CPU hog on
// every core of 15, the 480 x 640 fixed pass took 39 ms on 15 of OpenMP's
// threads, 24-27 ms on these, and 19-21 ms on these with short turns,
// against 7.1-7.9 ms idle either way (docs/performance.md).
// These threads wait as team_barrier does (cpu_team_barrier.h): they spin
// briefly, and then sleep until there is work. On
// Linux they also ask the scheduler for short turns (kWorkerSliceNanoseconds):
// the same share of the core, in smaller pieces, so that a waiting thread
// gets its core back soon after the others reach it.
#include <functional>

const unsigned long long kWorkerSliceNanoseconds = 300000;

// Runs job(member, team) once for each member 0..team-1 side by side, the
// calling thread being member 0, and returns when all have returned. The
// team is `threads`, or fewer where no more threads can be started or
// another caller's job holds the workers (then the caller runs alone).
// A job's members may meet at a team_barrier; the job must not throw.
void run_on_worker_team(int threads, const std::function<void(int member, int team)>& job);
