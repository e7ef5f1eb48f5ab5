#include "cpu/cpu_team_barrier.h"

void team_barrier::arrive_and_wait(int team) {
  const unsigned meeting = meeting_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 >= team) {
    // The count is set back before the meeting ends: no thread can arrive
    // at the next one before it has seen this one end.
    arrived_.store(0, std::memory_order_relaxed);
    {
      const std::lock_guard<std::mutex> lock(guard_);
      meeting_.fetch_add(1, std::memory_order_release);
    }
    last_arrived_.notify_all();
    return;
  }
  std::unique_lock<std::mutex> lock(guard_, std::defer_lock);
  spin_then_sleep(lock, last_arrived_, [&] { return meeting_.load(std::memory_order_acquire) != meeting; });
}
