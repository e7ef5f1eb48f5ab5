// CPU back end: the "device" is host memory, matrix products are OpenBLAS's
// cblas_sgemm with the same column-major arguments cuBLAS takes, and events
// are readings of a steady clock. Work runs synchronously, so copies and
// synchronisation have nothing to wait for.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu/device.h"

namespace PHASE_BACKEND {

namespace {

// Status of a failed host allocation; the same number as the CUDA runtime's
// cudaErrorMemoryAllocation.
constexpr device_status kOutOfMemory = 2;

struct cpu_event {
  std::chrono::steady_clock::time_point when;
};

// Buffers are aligned to 64 bytes, as device memory is, so that every buffer
// has the alignment the FFT plans were made for.
const size_t kAlignment = 64;

}  // namespace

device_status device_malloc(float** d_ptr, size_t bytes) {
  const size_t rounded = (std::max<size_t>(bytes, 1) + kAlignment - 1) / kAlignment * kAlignment;
#ifdef _WIN32
  *d_ptr = static_cast<float*>(_aligned_malloc(rounded, kAlignment));
#else
  *d_ptr = static_cast<float*>(std::aligned_alloc(kAlignment, rounded));
#endif
  if (!*d_ptr) return kOutOfMemory;
  // Touch every page now, so that set-up, not the first timed pass, pays for
  // the page faults, and no buffer is ever read uninitialised.
  std::memset(*d_ptr, 0, rounded);
  return 0;
}

void device_free(float* d_ptr) {
#ifdef _WIN32
  _aligned_free(d_ptr);
#else
  std::free(d_ptr);
#endif
}

device_status device_upload(float* d_dst, const float* h_src, size_t bytes) {
  std::memcpy(d_dst, h_src, bytes);
  return 0;
}

device_status device_download(float* h_dst, const float* d_src, size_t bytes) {
  std::memcpy(h_dst, d_src, bytes);
  return 0;
}

void device_synchronize() {}

device_status device_compute_major(int* major) {
  // The CPU takes the launch geometry of a current device (32 x 32 blocks).
  *major = 2;
  return 0;
}

const char* device_error_string(device_status status) {
  switch (status) {
    case 0:
      return "no error";
    case kOutOfMemory:
      return "out of host memory";
    default:
      return "unknown host back-end error";
  }
}

const char* device_backend_name() { return "CPU"; }
const char* device_blas_name() { return "OpenBLAS"; }

void blas_create(blas_handle* handle) { *handle = nullptr; }
void blas_destroy(blas_handle) {}

void blas_sgemm(blas_handle, int m, int n, int k, const float* alpha, const float* A, int lda,
                const float* B, int ldb, const float* beta, float* C, int ldc) {
  cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, *alpha, A, lda, B, ldb, *beta, C, ldc);
}

float blas_sdot(blas_handle, int n, const float* x, const float* y) { return cblas_sdot(n, x, 1, y, 1); }
void blas_saxpy(blas_handle, int n, float alpha, const float* x, float* y) { cblas_saxpy(n, alpha, x, 1, y, 1); }
void blas_sscal(blas_handle, int n, float alpha, float* x) { cblas_sscal(n, alpha, x, 1); }
void blas_scopy(blas_handle, int n, const float* x, float* y) { cblas_scopy(n, x, 1, y, 1); }

void device_event_create(device_event* event) { *event = new (std::nothrow) cpu_event(); }
void device_event_destroy(device_event event) { delete static_cast<cpu_event*>(event); }

void device_event_record(device_event event) {
  static_cast<cpu_event*>(event)->when = std::chrono::steady_clock::now();
}

void device_event_synchronize(device_event) {}

float device_event_elapsed_ms(device_event start, device_event stop) {
  const auto elapsed = static_cast<cpu_event*>(stop)->when - static_cast<cpu_event*>(start)->when;
  return std::chrono::duration<float, std::milli>(elapsed).count();
}

}  // namespace PHASE_BACKEND
