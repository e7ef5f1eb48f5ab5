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

// The one exported symbol of the shared library.
#if defined(_WIN32) && defined(PHASE_BUILDING_CUDA_BACKEND)
#define PHASE_CUDA_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define PHASE_CUDA_EXPORT __declspec(dllimport)
#else
#define PHASE_CUDA_EXPORT __attribute__((visibility("default")))
#endif

// The table, or null when the caller was built against another version of it.
// The loader finds it by name; phase_unwrap_cuda links it directly.
extern "C" PHASE_CUDA_EXPORT const backend_ops* phase_cuda_backend(int abi_version);
