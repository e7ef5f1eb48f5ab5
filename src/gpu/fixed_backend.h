#pragma once
// The back end a build of the fixed program runs on, with the name of its
// matrix-product library for the transcript. phase_unwrap links
// fixed_backend_cpu.cpp, phase_unwrap_cuda fixed_backend_cuda.cpp.
#include "gpu/device.h"

struct fixed_backend {
  const backend_ops* ops;
  const char* blas_name;  // "OpenBLAS" or "CUBLAS"
};

fixed_backend fixed_program_backend();
