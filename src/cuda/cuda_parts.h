#pragma once
// The pieces of the CUDA back end's table, defined in their own files.
#include "gpu/device.h"

engine_status cuda_dct_plan_create(backend_dct_plan** plan, int nrows, int ncols);
void cuda_dct_plan_destroy(backend_dct_plan* plan);
engine_status cuda_dct_forward(backend_dct_plan* plan, const float* X, float* T, float* Y);
engine_status cuda_dct_inverse(backend_dct_plan* plan, const float* X, float* T, float* Y);

engine_status cuda_elementwise(elementwise_op op, const elementwise_args& args);

// Major compute capability of device 0, read once.
engine_status cuda_compute_major(int* major);

// The table, for programs that link the CUDA back end directly.
extern "C" const backend_ops* phase_cuda_backend(int abi_version);
