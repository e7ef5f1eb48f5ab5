#pragma once
// Status checks for the tests: a call's success, with its message kept.
#include <string>

#include "core/status.h"
#include "io/npy_format.h"
#include "io/phase_formats.h"
#include "io/png_preview.h"
#include "io/raw_format.h"
#include "io/tiff_format.h"

inline bool ok(const engine_status& status, std::string* message) {
  *message = status.message;
  return status.ok();
}
