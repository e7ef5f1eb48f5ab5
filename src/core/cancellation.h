#pragma once
// Stopping a call that is already working: the caller sets a flag from
// another thread (the Python binding, on a Ctrl-C), and the engine looks at
// it between frames and between the steps and rounds of its long solves,
// then returns a `cancelled` failure with everything freed.
#include <atomic>

#include "core/status.h"

// Makes flag (null: none) the one this thread's work looks at, until the
// scope ends.
class cancel_scope {
 public:
  explicit cancel_scope(const std::atomic<bool>* flag);
  ~cancel_scope();
  cancel_scope(const cancel_scope&) = delete;
  cancel_scope& operator=(const cancel_scope&) = delete;

 private:
  const std::atomic<bool>* before_;
};

// Whether this thread's caller has asked the work to stop.
bool cancel_requested();

// The failure to return once it has.
engine_status cancelled_failure();

// Returns cancelled_failure() from the calling function where a stop was asked for.
#define PHASE_STOP_IF_CANCELLED()                        \
  do {                                                   \
    if (cancel_requested()) return cancelled_failure();  \
  } while (0)
