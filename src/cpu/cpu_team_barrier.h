#pragma once
// Waiting for the other threads of a parallel job without holding a core
// for long. OpenMP's own barrier spins first (GCC's runtime for some
// milliseconds unless OMP_WAIT_POLICY is set when it loads): on a machine
// whose cores other processes keep busy, a waiting thread then spends its
// turn of the core spinning while the thread it waits for has none. These
// waits spin for kBriefSpinMicroseconds, long enough for threads that
// finish together on an idle machine, and then sleep.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#define PHASE_SPIN_PAUSE() _mm_pause()
#else
#define PHASE_SPIN_PAUSE() std::this_thread::yield()
#endif

const int kBriefSpinMicroseconds = 50;

// Whether done() turned true within kBriefSpinMicroseconds of spinning.
template <class Done>
bool spin_briefly_until(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(kBriefSpinMicroseconds);
  for (int spins = 1;; ++spins) {
    if (done()) return true;
    PHASE_SPIN_PAUSE();
    if (spins % 64 == 0 && std::chrono::steady_clock::now() >= give_up) return done();
  }
}

// Returns once done() holds: at once where it turns true within the brief
// spin, with `lock` (made on guard, not yet locked) left unlocked; else
// asleep on `woken` until it does, with `lock` then held. Whoever makes
// done() true does so under guard and then notifies woken.
template <class Done>
void spin_then_sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& woken, Done done) {
  if (spin_briefly_until(done)) return;
  lock.lock();
  woken.wait(lock, done);
}

class team_barrier {
 public:
  team_barrier() = default;
  team_barrier(const team_barrier&) = delete;
  team_barrier& operator=(const team_barrier&) = delete;

  // Returns once `team` threads have called it, each with the same team;
  // then it serves the next meeting.
  void arrive_and_wait(int team);

 private:
  std::atomic<int> arrived_{0};
  std::atomic<unsigned> meeting_{0};
  std::mutex guard_;
  std::condition_variable last_arrived_;
};
