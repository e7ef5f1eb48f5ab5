/*
 * Picks between the back ends compiled into the program, each described by a constant entry of
 * function pointers. The CUDA entry exists only in builds with PHASE_HAVE_CUDA; in others
 * kCudaEntry is null, so choose_backend tests a pointer and needs no conditional code.
 */
#include "cli/backend_dispatch.h"

#include "gpu/unwrap_map.h"

DECLARE_UNWRAP_MAP(backend_cpu)
#ifdef PHASE_HAVE_CUDA
DECLARE_UNWRAP_MAP(backend_cuda)
#endif

namespace {

const backend_entry kCpu = {"cpu", backend_cpu::backend_available, backend_cpu::backend_description,
                            backend_cpu::unwrap_map};
#ifdef PHASE_HAVE_CUDA
const backend_entry kCuda = {"cuda", backend_cuda::backend_available, backend_cuda::backend_description,
                             backend_cuda::unwrap_map};
const backend_entry* const kCudaEntry = &kCuda;
#else
const backend_entry* const kCudaEntry = nullptr;
#endif

}  // namespace

const backend_entry* choose_backend(device_choice choice, std::string* error) {
  if (choice == device_choice::cpu) return &kCpu;
  // The null test has to come first, as available is called through the entry.
  const bool cuda_ready = kCudaEntry && kCudaEntry->available();
  // auto cannot fail and leaves *error untouched.
  if (choice == device_choice::automatic) return cuda_ready ? kCudaEntry : &kCpu;
  if (!kCudaEntry) {
    *error = "--device cuda: this build has no CUDA back end";
    return nullptr;
  }
  if (!cuda_ready) {
    *error = "--device cuda: no CUDA device answers";
    return nullptr;
  }
  return kCudaEntry;
}
