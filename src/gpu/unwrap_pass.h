#pragma once
#include <string>

#include "gpu/device_setup.h"

// One complete unwrap: uploads the wrapped phase, estimates the unwrapped
// phase by the least-squares Laplacian method (six 2-D transforms, seven
// kernel launches) and snaps the wrapped phase onto the estimate with whole
// multiples of 2*pi. Leaves the result in d_A and in h_unwrapped.
//
// Every step is issued whatever an earlier one returned, as the fixed
// program specifies; the first failure is returned. *upload_failed tells
// whether it was the upload of the wrapped phase, the one failure the fixed
// program acts on.
engine_status unwrap_pass(const transform_context& t, fixed_pass_buffers& s, bool* upload_failed = nullptr);

// Runs pass_count passes between the two timing events and prints the start
// line (naming blas_name), "done..." and the timing line; then downloads the
// result once more. Returns the first failure, as unwrap_pass does.
engine_status run_timed_loop(const transform_context& t, fixed_pass_buffers& s, int pass_count,
                             const char* blas_name, bool* upload_failed = nullptr);

// " <count> iterations in <t> ms ===> <t/count> ms per Unwrap iteration",
// with the average taken in single precision.
std::string format_timing_line(int pass_count, float total_ms);
