#pragma once
// Unwrapping a map of any shape on one back end, by any method: the same pass
// as the fixed program (laplacian), or least squares of the wrapped
// differences (ls, irls), with residual refinement and invalid pixels.
#include <cstddef>

#include "gpu/device.h"
#include "solve/unwrap_settings.h"

// Unwraps a rows x cols row-major map into out. valid (null: all valid) marks
// the pixels that take part; at least one must, and the laplacian method
// needs all. Invalid pixels come out as NaN. Every failure, out of memory
// included, is returned; nothing is left allocated.
engine_status unwrap_map(const backend_ops& ops, const float* wrapped, const unsigned char* valid, int rows, int cols,
                         const unwrap_settings& settings, float* out, unwrap_report* report);

// About how many bytes unwrap_map allocates for such a map, on the device
// and on the host together (on the CPU back end both are host memory).
size_t unwrap_working_bytes(int rows, int cols, const unwrap_settings& settings, bool has_invalid);
