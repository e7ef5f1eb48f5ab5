#pragma once
// The one place that picks the back end that runs: the CPU, linked in, or the
// CUDA back end, opened at run time only when it is asked for or a CUDA
// driver is found.
#include "backends/backend_loader.h"
#include "gpu/device.h"

enum class device_choice { automatic, cpu, cuda };

// The device of a name as the tool and the Python call take it.
bool device_from_name(const char* name, device_choice* choice);

// auto takes CUDA when a driver is found, the CUDA back end loads and a
// device answers, else the CPU. cuda without a usable device is a failure
// whose message says why. load opens the CUDA back end; by default the one
// beside the running executable.
engine_status choose_backend(device_choice choice, const backend_ops** ops,
                             engine_status (*load)(const backend_ops**) = load_cuda_backend);
