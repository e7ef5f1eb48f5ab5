#include "gpu/gpu_assert.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/console_wait.h"

namespace PHASE_BACKEND {

void GPUassert(device_status status, const char* file, int line) {
  if (status == 0) return;
  std::cout.flush();
  fprintf(stderr, "GPUassert: %s %s %d\n", device_error_string(status), file, line);
  wait_for_key();
#ifdef _WIN32
  exit(status);
#else
  // POSIX keeps only the low 8 bits of an exit status; never let an error
  // code that is a multiple of 256 read as success.
  exit(status % 256 == 0 ? 1 : status);
#endif
}

}  // namespace PHASE_BACKEND
