#include "gpu/gpu_assert.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/console_wait.h"

void GPUassert(int status, const char* text, const char* file, int line) {
  if (status == 0) return;
  std::cout.flush();
  fprintf(stderr, "GPUassert: %s %s %d\n", text, file, line);
  wait_for_key();
#ifdef _WIN32
  exit(status);
#else
  // POSIX keeps only the low 8 bits of an exit status; never let an error
  // code that is a multiple of 256 read as success.
  exit(status % 256 == 0 ? 1 : status);
#endif
}
