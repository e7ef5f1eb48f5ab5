#pragma once
#include <string>

#include "gpu/device_setup.h"

namespace PHASE_BACKEND {

// One complete unwrap: uploads the wrapped phase, estimates the unwrapped
// phase by the least-squares Laplacian method (six 2-D transforms, seven
// kernel launches) and snaps the wrapped phase onto the estimate with whole
// multiples of 2*pi. Leaves the result in d_A and in h_unwrapped.
void unwrap_pass(engine_state& s);

// Runs pass_count passes between the two timing events and prints the start
// line, "done..." and the timing line; then downloads the result once more.
void run_timed_loop(engine_state& s, int pass_count);

// " <count> iterations in <t> ms ===> <t/count> ms per Unwrap iteration",
// with the average taken in single precision.
std::string format_timing_line(int pass_count, float total_ms);

}  // namespace PHASE_BACKEND
