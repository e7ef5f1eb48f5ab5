#pragma once
// The one place that knows which back ends are built: picks the one that runs.
#include <string>

#include "cli/unwrap_options.h"

struct backend_entry {
  const char* name;  // "cpu" or "cuda"
  bool (*available)();
  const char* (*description)();
  void (*unwrap_map)(const float* wrapped, const unsigned char* valid, int rows, int cols,
                     const unwrap_settings& settings, float* out, unwrap_report* report);
};

// The back end for the choice: auto takes CUDA when it is built and a device
// answers, else the CPU. Returns null, with a message, when the chosen back
// end is not built or has no device.
const backend_entry* choose_backend(device_choice choice, std::string* error);
