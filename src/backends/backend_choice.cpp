/*
 * Turns a device name into a choice, and the choice into a table of back end functions. The CUDA
 * path checks the driver, loads the library and probes for a device, stopping at the first
 * failure. choose_backend returns that failure for cuda and drops it for auto, which then runs on
 * the CPU.
 */
#include "backends/backend_choice.h"

#include <string>

namespace {

// The CUDA back end when a device answers, else the failure that says why.
engine_status usable_cuda(const backend_ops** ops, engine_status (*load)(const backend_ops**)) {
  *ops = nullptr;
  if (!cuda_driver_present())
    return PHASE_FAILURE(failure_kind::unsupported, "--device cuda: no CUDA driver is installed");
  const backend_ops* cuda = nullptr;
  engine_status loaded = load(&cuda);
  if (!loaded.ok()) {
    loaded.message = "--device cuda: " + loaded.message;
    return loaded;
  }
  engine_status probe = cuda->probe();
  if (!probe.ok()) {
    probe.kind = failure_kind::unsupported;
    probe.message = "--device cuda: no CUDA device answers";
    return probe;
  }
  *ops = cuda;
  return {};
}

}  // namespace

bool device_from_name(const char* name, device_choice* choice) {
  const std::string n = name;
  // Names match exactly; an unknown one leaves *choice as it was.
  if (n == "auto") *choice = device_choice::automatic;
  else if (n == "cpu") *choice = device_choice::cpu;
  else if (n == "cuda") *choice = device_choice::cuda;
  else return false;
  return true;
}

engine_status choose_backend(device_choice choice, const backend_ops** ops,
                             engine_status (*load)(const backend_ops**)) {
  if (choice == device_choice::cpu) {
    *ops = &cpu_backend();
    return {};
  }
  // usable_cuda clears *ops first, so a failure under cuda leaves it null.
  const engine_status cuda = usable_cuda(ops, load);
  if (choice == device_choice::cuda) return cuda;
  if (!cuda.ok()) *ops = &cpu_backend();
  return {};
}
