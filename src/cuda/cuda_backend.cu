// CUDA back end: device memory and copies through the CUDA runtime, matrix
// products and vector operations through cuBLAS, all on the default stream in
// issue order. Every status is checked and returned; nothing here exits.
#include <new>

#include "cuda/cuda_check.h"
#include "cuda/cuda_parts.h"

struct backend_blas {
  cublasHandle_t handle = nullptr;
};

struct backend_event {
  cudaEvent_t event = nullptr;
};

namespace {

engine_status host_out_of_memory(const char* what) {
  return PHASE_FAILURE(failure_kind::out_of_memory, std::string("host allocation for a ") + what + " failed");
}

engine_status cuda_probe() {
  int count = 0;
  CUDA_TRY(cudaGetDeviceCount(&count));
  if (count < 1) return PHASE_FAILURE(failure_kind::device, "no CUDA device");
  float* probe = nullptr;
  CUDA_TRY(cudaMalloc(reinterpret_cast<void**>(&probe), sizeof(float)));
  return CUDA_STATUS(cudaFree(probe));
}

engine_status cuda_alloc(float** d_ptr, size_t bytes) {
  *d_ptr = nullptr;
  return CUDA_STATUS(cudaMalloc(reinterpret_cast<void**>(d_ptr), bytes));
}

void cuda_free(float* d_ptr) { cudaFree(d_ptr); }

engine_status cuda_upload(float* d_dst, const float* h_src, size_t bytes) {
  return CUDA_STATUS(cudaMemcpy(d_dst, h_src, bytes, cudaMemcpyHostToDevice));
}

engine_status cuda_download(float* h_dst, const float* d_src, size_t bytes) {
  return CUDA_STATUS(cudaMemcpy(h_dst, d_src, bytes, cudaMemcpyDeviceToHost));
}

// cudaThreadSynchronize is gone from current CUDA; this is its replacement.
engine_status cuda_synchronize() { return CUDA_STATUS(cudaDeviceSynchronize()); }

engine_status cuda_blas_create(backend_blas** handle) {
  *handle = new (std::nothrow) backend_blas;
  if (!*handle) return host_out_of_memory("cuBLAS handle");
  const engine_status s = CUBLAS_STATUS(cublasCreate(&(*handle)->handle));
  if (!s.ok()) {
    delete *handle;
    *handle = nullptr;
  }
  return s;
}

void cuda_blas_destroy(backend_blas* handle) {
  if (!handle) return;
  if (handle->handle) cublasDestroy(handle->handle);
  delete handle;
}

engine_status cuda_sgemm(backend_blas* h, int m, int n, int k, const float* alpha, const float* A, int lda,
                         const float* B, int ldb, const float* beta, float* C, int ldc) {
  return CUBLAS_STATUS(
      cublasSgemm(h->handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc));
}

engine_status cuda_sdot(backend_blas* h, int n, const float* x, const float* y, float* result) {
  return CUBLAS_STATUS(cublasSdot(h->handle, n, x, 1, y, 1, result));
}

engine_status cuda_saxpy(backend_blas* h, int n, float alpha, const float* x, float* y) {
  return CUBLAS_STATUS(cublasSaxpy(h->handle, n, &alpha, x, 1, y, 1));
}

engine_status cuda_event_create(backend_event** event) {
  *event = new (std::nothrow) backend_event;
  if (!*event) return host_out_of_memory("CUDA event");
  const engine_status s = CUDA_STATUS(cudaEventCreate(&(*event)->event));
  if (!s.ok()) {
    delete *event;
    *event = nullptr;
  }
  return s;
}

void cuda_event_destroy(backend_event* event) {
  if (!event) return;
  if (event->event) cudaEventDestroy(event->event);
  delete event;
}

engine_status cuda_event_record(backend_event* event) { return CUDA_STATUS(cudaEventRecord(event->event, 0)); }

engine_status cuda_event_synchronize(backend_event* event) { return CUDA_STATUS(cudaEventSynchronize(event->event)); }

engine_status cuda_event_elapsed_ms(backend_event* start, backend_event* stop, float* ms) {
  *ms = 0.0f;
  return CUDA_STATUS(cudaEventElapsedTime(ms, start->event, stop->event));
}

const backend_ops kCudaBackend = {
    kBackendAbiVersion,
    "cuda",
    "CUDA (CUBLAS, cuFFT)",
    cuda_probe,
    cuda_compute_major,
    cuda_alloc,
    cuda_free,
    cuda_upload,
    cuda_download,
    cuda_synchronize,
    cuda_blas_create,
    cuda_blas_destroy,
    cuda_sgemm,
    cuda_sdot,
    cuda_saxpy,
    cuda_dct_plan_create,
    cuda_dct_plan_destroy,
    cuda_dct_forward,
    cuda_dct_inverse,
    "cuFFT",
    nullptr,  // no fused solves: the transforms and kernels run one by one
    nullptr,
    nullptr,
    cuda_event_create,
    cuda_event_destroy,
    cuda_event_record,
    cuda_event_synchronize,
    cuda_event_elapsed_ms,
    cuda_elementwise,
    nullptr,  // no fused conjugate-gradient steps: the kernels and cuBLAS run one by one
    nullptr,
    nullptr,  // the work runs on the device
};

}  // namespace

engine_status cuda_compute_major(int* major) {
  cudaDeviceProp properties;
  const cudaError_t status = cudaGetDeviceProperties(&properties, 0);
  if (status == cudaSuccess) *major = properties.major;
  return CUDA_STATUS(status);
}

const char* cublas_status_text(cublasStatus_t s) {
  switch (s) {
    case CUBLAS_STATUS_SUCCESS: return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case CUBLAS_STATUS_ALLOC_FAILED: return "CUBLAS_STATUS_ALLOC_FAILED";
    case CUBLAS_STATUS_INVALID_VALUE: return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case CUBLAS_STATUS_MAPPING_ERROR: return "CUBLAS_STATUS_MAPPING_ERROR";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case CUBLAS_STATUS_LICENSE_ERROR: return "CUBLAS_STATUS_LICENSE_ERROR";
    default: return "unknown cuBLAS status";
  }
}

const char* cufft_result_text(cufftResult r) {
  switch (r) {
    case CUFFT_SUCCESS: return "CUFFT_SUCCESS";
    case CUFFT_INVALID_PLAN: return "CUFFT_INVALID_PLAN";
    case CUFFT_ALLOC_FAILED: return "CUFFT_ALLOC_FAILED";
    case CUFFT_INVALID_VALUE: return "CUFFT_INVALID_VALUE";
    case CUFFT_INTERNAL_ERROR: return "CUFFT_INTERNAL_ERROR";
    case CUFFT_EXEC_FAILED: return "CUFFT_EXEC_FAILED";
    case CUFFT_SETUP_FAILED: return "CUFFT_SETUP_FAILED";
    case CUFFT_INVALID_SIZE: return "CUFFT_INVALID_SIZE";
    default: return "unknown cuFFT result";
  }
}

extern "C" PHASE_CUDA_EXPORT const backend_ops* phase_cuda_backend(int abi_version) {
  return abi_version == kBackendAbiVersion ? &kCudaBackend : nullptr;
}
