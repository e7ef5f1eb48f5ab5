#pragma once
// Two independent pieces of work on two threads: `first` on a thread of its
// own, `second` on the calling one. With threads < 2, or where no thread can
// be started, they run one after the other here. An exception from either
// reaches the caller once both are done.
#include <future>
#include <system_error>
#include <utility>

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
