#pragma once
// Two independent pieces of work on two threads: `first` on a thread of its
// own, `second` on the calling one. With threads < 2, or where no thread can
// be started, they run one after the other here. An exception from either
// reaches the caller once both are done.
#include <future>
#include <system_error>
#include <utility>
#include <vector>

template <class First, class Second>
void run_side_by_side(int threads, First&& first, Second&& second) {
  std::future<void> other;
  if (threads >= 2) {
    try {
      other = std::async(std::launch::async, std::forward<First>(first));
    } catch (const std::system_error&) {
    }
  }
  if (!other.valid()) {
    first();
    second();
    return;
  }
  try {
    second();
  } catch (...) {
    other.wait();
    throw;
  }
  other.get();
}

// How many parts of at most `most` to cut work of `units` rows (or bands)
// into for `threads` threads: 1 where the work is not `large` enough to
// repay a thread's start, else as many as the threads, the cap and the
// rows allow.
inline int parts_side_by_side(int threads, bool large, int most, int units) {
  if (!large || threads < 2) return 1;
  const int parts = threads < most ? threads : most;
  return parts < units ? parts : (units > 1 ? units : 1);
}

// work(0), ..., work(parts - 1): each part from the second on a thread of
// its own, as far as threads allow and threads can be started, the rest
// one after another on the calling thread. An exception from any reaches
// the caller once every part is done.
template <class Work>
void run_parts_side_by_side(int threads, int parts, Work&& work) {
  std::vector<std::future<void>> others;
  std::vector<int> here(1, 0);
  for (int part = 1; part < parts; ++part) {
    bool started = false;
    if (part < threads) {
      try {
        others.push_back(std::async(std::launch::async, [&work, part] { work(part); }));
        started = true;
      } catch (const std::system_error&) {
      }
    }
    if (!started) here.push_back(part);
  }
  try {
    for (const int part : here) work(part);
  } catch (...) {
    for (std::future<void>& other : others) other.wait();
    throw;
  }
  for (std::future<void>& other : others) other.get();
}
