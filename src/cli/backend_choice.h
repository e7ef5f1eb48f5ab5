#pragma once
// The one place that picks the back end that runs: the CPU, linked in, or the
// CUDA back end, opened at run time only when it is asked for or a CUDA
// driver is found.
#include "cli/unwrap_options.h"
#include "gpu/device.h"

// auto takes CUDA when a driver is found, the CUDA back end loads and a
// device answers, else the CPU. cuda without a usable device is a failure
// whose message says why.
engine_status choose_backend(device_choice choice, const backend_ops** ops);
