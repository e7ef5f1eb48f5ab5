// CUDA back end: device memory and copies through the CUDA runtime, matrix
// products through cuBLAS, all on the default stream in issue order.
#include <cublas_v2.h>
#include <cuda_runtime.h>

#include "gpu/device.h"

namespace PHASE_BACKEND {

device_status device_malloc(float** d_ptr, size_t bytes) {
  return static_cast<device_status>(cudaMalloc(reinterpret_cast<void**>(d_ptr), bytes));
}

void device_free(float* d_ptr) { cudaFree(d_ptr); }

device_status device_upload(float* d_dst, const float* h_src, size_t bytes) {
  return static_cast<device_status>(cudaMemcpy(d_dst, h_src, bytes, cudaMemcpyHostToDevice));
}

device_status device_download(float* h_dst, const float* d_src, size_t bytes) {
  return static_cast<device_status>(cudaMemcpy(h_dst, d_src, bytes, cudaMemcpyDeviceToHost));
}

// cudaThreadSynchronize is gone from current CUDA; this is its replacement.
void device_synchronize() { cudaDeviceSynchronize(); }

device_status device_compute_major(int* major) {
  cudaDeviceProp properties;
  const cudaError_t status = cudaGetDeviceProperties(&properties, 0);
  if (status == cudaSuccess) *major = properties.major;
  return static_cast<device_status>(status);
}

const char* device_error_string(device_status status) {
  return cudaGetErrorString(static_cast<cudaError_t>(status));
}

const char* device_backend_name() { return "CUDA"; }
const char* device_blas_name() { return "CUBLAS"; }

void blas_create(blas_handle* handle) {
  cublasHandle_t h = nullptr;
  cublasCreate(&h);
  *handle = h;
}

void blas_destroy(blas_handle handle) { cublasDestroy(static_cast<cublasHandle_t>(handle)); }

void blas_sgemm(blas_handle handle, int m, int n, int k, const float* alpha, const float* A, int lda,
                const float* B, int ldb, const float* beta, float* C, int ldc) {
  cublasSgemm(static_cast<cublasHandle_t>(handle), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, alpha, A, lda, B, ldb,
              beta, C, ldc);
}

float blas_sdot(blas_handle handle, int n, const float* x, const float* y) {
  float result = 0.0f;
  cublasSdot(static_cast<cublasHandle_t>(handle), n, x, 1, y, 1, &result);
  return result;
}

void blas_saxpy(blas_handle handle, int n, float alpha, const float* x, float* y) {
  cublasSaxpy(static_cast<cublasHandle_t>(handle), n, &alpha, x, 1, y, 1);
}

void blas_sscal(blas_handle handle, int n, float alpha, float* x) {
  cublasSscal(static_cast<cublasHandle_t>(handle), n, &alpha, x, 1);
}

void blas_scopy(blas_handle handle, int n, const float* x, float* y) {
  cublasScopy(static_cast<cublasHandle_t>(handle), n, x, 1, y, 1);
}

void device_event_create(device_event* event) {
  cudaEvent_t e = nullptr;
  cudaEventCreate(&e);
  *event = e;
}

void device_event_destroy(device_event event) { cudaEventDestroy(static_cast<cudaEvent_t>(event)); }

void device_event_record(device_event event) { cudaEventRecord(static_cast<cudaEvent_t>(event), 0); }

void device_event_synchronize(device_event event) { cudaEventSynchronize(static_cast<cudaEvent_t>(event)); }

float device_event_elapsed_ms(device_event start, device_event stop) {
  float ms = 0.0f;
  cudaEventElapsedTime(&ms, static_cast<cudaEvent_t>(start), static_cast<cudaEvent_t>(stop));
  return ms;
}

}  // namespace PHASE_BACKEND
