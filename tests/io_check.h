#pragma once
// Status checks for the tests: a call's success, with its message kept.
#include <string>

#include "gpu/status.h"
#include "io/phase_formats.h"

inline bool ok(const engine_status& status, std::string* message) {
  *message = status.message;
  return status.ok();
}
