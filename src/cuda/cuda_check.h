#pragma once
// Checks of CUDA runtime, cuBLAS and cuFFT calls: each evaluates the call
// once and, on failure, returns from the calling function an engine_status
// that carries the call's text, the library's code and text, and this file
// and line.
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cufft.h>

#include "core/status.h"

inline failure_kind cuda_failure_kind(cudaError_t e) {
  return e == cudaErrorMemoryAllocation ? failure_kind::out_of_memory : failure_kind::device;
}

inline engine_status cuda_status(cudaError_t e, const char* call, const char* file, int line) {
  if (e == cudaSuccess) return {};
  return make_status(cuda_failure_kind(e), call, static_cast<int>(e), cudaGetErrorString(e), file, line);
}

const char* cublas_status_text(cublasStatus_t s);
const char* cufft_result_text(cufftResult r);

inline engine_status cublas_status(cublasStatus_t s, const char* call, const char* file, int line) {
  if (s == CUBLAS_STATUS_SUCCESS) return {};
  const failure_kind kind = s == CUBLAS_STATUS_ALLOC_FAILED ? failure_kind::out_of_memory : failure_kind::device;
  return make_status(kind, call, static_cast<int>(s), cublas_status_text(s), file, line);
}

inline engine_status cufft_status(cufftResult r, const char* call, const char* file, int line) {
  if (r == CUFFT_SUCCESS) return {};
  const failure_kind kind = r == CUFFT_ALLOC_FAILED ? failure_kind::out_of_memory : failure_kind::device;
  return make_status(kind, call, static_cast<int>(r), cufft_result_text(r), file, line);
}

#define CUDA_STATUS(call) cuda_status((call), #call, __FILE__, __LINE__)
#define CUBLAS_STATUS(call) cublas_status((call), #call, __FILE__, __LINE__)
#define CUFFT_STATUS(call) cufft_status((call), #call, __FILE__, __LINE__)
#define CUDA_TRY(call) PHASE_TRY(CUDA_STATUS(call))
#define CUBLAS_TRY(call) PHASE_TRY(CUBLAS_STATUS(call))
#define CUFFT_TRY(call) PHASE_TRY(CUFFT_STATUS(call))
// A kernel launch: the launch itself reports through cudaGetLastError.
#define CUDA_LAUNCH_TRY(what) PHASE_TRY(cuda_status(cudaGetLastError(), "launch of " what, __FILE__, __LINE__))
