#pragma once
#include "gpu/device.h"

namespace PHASE_BACKEND {

// Ends the process on a failed device status: prints "GPUassert: <text>
// <file> <line>" on stderr, waits for a key and exits with the status as exit
// code. A status of 0 does nothing.
void GPUassert(device_status status, const char* file, int line);

// Checks a device call at its call site.
#define GPU_CHECK(call) GPUassert((call), __FILE__, __LINE__)

}  // namespace PHASE_BACKEND
