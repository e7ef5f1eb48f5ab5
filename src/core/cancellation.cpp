/*
 * Keeps one flag pointer per thread; each scope saves the previous pointer and restores it, so
 * nested scopes must end in reverse order.
 */
#include "core/cancellation.h"

namespace {

thread_local const std::atomic<bool>* current_flag = nullptr;

}  // namespace

cancel_scope::cancel_scope(const std::atomic<bool>* flag) : before_(current_flag) { current_flag = flag; }

cancel_scope::~cancel_scope() { current_flag = before_; }

bool cancel_requested() { return current_flag && current_flag->load(std::memory_order_relaxed); }

engine_status cancelled_failure() { return PHASE_FAILURE(failure_kind::cancelled, "stopped at the caller's request"); }
