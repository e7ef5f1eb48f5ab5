/*
 * Runs the fixed program on the CUDA back end's table.
 */
#include "cuda/cuda_parts.h"
#include "gpu/fixed_backend.h"

fixed_backend fixed_program_backend() { return {phase_cuda_backend(kBackendAbiVersion), "CUBLAS"}; }
