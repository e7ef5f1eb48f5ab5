/*
 * Picks the table of back end functions for a device choice. A CUDA table is handed out only after
 * the driver opens, the library loads and a device answers the probe. Under auto a failure of
 * these steps leads to the CPU; under cuda it is returned.
 */
#include "cli/backend_choice.h"

#include "gpu/backend_loader.h"

namespace {

// The CUDA back end when a device answers, else the failure that says why.
engine_status usable_cuda(const backend_ops** ops) {
  *ops = nullptr;
  if (!cuda_driver_present())
    return PHASE_FAILURE(failure_kind::unsupported, "--device cuda: no CUDA driver is installed");
  const backend_ops* cuda = nullptr;
  engine_status loaded = load_cuda_backend(&cuda);
  if (!loaded.ok()) {
    loaded.message = "--device cuda: " + loaded.message;
    return loaded;
  }
  engine_status probe = cuda->probe();
  if (!probe.ok()) {
    // Whatever kind the probe reported, callers see unsupported, and its message is replaced too.
    probe.kind = failure_kind::unsupported;
    probe.message = "--device cuda: no CUDA device answers";
    return probe;
  }
  *ops = cuda;
  return {};
}

}  // namespace

engine_status choose_backend(device_choice choice, const backend_ops** ops) {
  if (choice == device_choice::cpu) {
    *ops = &cpu_backend();
    return {};
  }
  const engine_status cuda = usable_cuda(ops);
  if (choice == device_choice::cuda) return cuda;
  if (!cuda.ok()) *ops = &cpu_backend();
  return {};
}
