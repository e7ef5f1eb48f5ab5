#pragma once
// The device interface the unwrapping engine is written against. Exactly one
// back end is linked into each executable: device_cuda.cu (CUDA runtime and
// cuBLAS) or device_cpu.cpp (host memory and OpenBLAS). Statuses follow the
// CUDA runtime's convention: 0 is success, anything else an error code.
//
// The engine is compiled once per back end, each time inside that back end's
// namespace (PHASE_BACKEND: backend_cpu or backend_cuda), so that a program
// may also link both and choose at run time.
#include <cstddef>

#ifndef PHASE_BACKEND
#error "PHASE_BACKEND must name the back end's namespace (backend_cpu or backend_cuda)"
#endif

namespace PHASE_BACKEND {

typedef int device_status;

struct launch_dim {
  unsigned x, y, z;
};

typedef void* blas_handle;
typedef void* device_event;

// Memory and copies. Copies block until done and are ordered after all work
// issued before them.
device_status device_malloc(float** d_ptr, size_t bytes);
void device_free(float* d_ptr);
device_status device_upload(float* d_dst, const float* h_src, size_t bytes);
device_status device_download(float* h_dst, const float* d_src, size_t bytes);
void device_synchronize();

// Major number of device 0's compute capability.
device_status device_compute_major(int* major);
const char* device_error_string(device_status status);

// Names of the back end ("CPU", "CUDA") and of its matrix-product library
// ("OpenBLAS", "CUBLAS"), as shown to the user.
const char* device_backend_name();
const char* device_blas_name();

// Single-precision GEMM on column-major operands, no transposes:
// C = alpha * A * B + beta * C with A m x k, B k x n, C m x n.
void blas_create(blas_handle* handle);
void blas_destroy(blas_handle handle);
void blas_sgemm(blas_handle handle, int m, int n, int k, const float* alpha, const float* A, int lda,
                const float* B, int ldb, const float* beta, float* C, int ldc);

// Fast orthonormal 2-D DCT of an nrows x ncols row-major image: forward is
// the DCT-II along both axes, inverse the DCT-III, the same transforms as the
// products with the orthonormal DCT matrices. T is scratch of the image's
// size, distinct from X and Y; Y may be X. The plan is made once per shape.
typedef void* dct_plan;
device_status dct_plan_create(dct_plan* plan, int nrows, int ncols);
void dct_plan_destroy(dct_plan plan);
void dct2d_forward(dct_plan plan, const float* X, float* T, float* Y);
void dct2d_inverse(dct_plan plan, const float* X, float* T, float* Y);

// Name of the FFT library, as shown to the user.
const char* device_fft_name();

// Level-1 BLAS on n-element device vectors: the dot product (returned to the
// host), y = alpha x + y, and y = x.
float blas_sdot(blas_handle handle, int n, const float* x, const float* y);
void blas_saxpy(blas_handle handle, int n, float alpha, const float* x, float* y);
void blas_scopy(blas_handle handle, int n, const float* x, float* y);
void blas_sscal(blas_handle handle, int n, float alpha, float* x);

// Timing events on the default stream.
void device_event_create(device_event* event);
void device_event_destroy(device_event event);
void device_event_record(device_event event);
void device_event_synchronize(device_event event);
float device_event_elapsed_ms(device_event start, device_event stop);

// The six element-wise kernels, launched over grid x threads. Each thread
// (x, y) touches only element y*ncols + x, and only when x < ncols, y < nrows.
void launch_get_sin(launch_dim grid, launch_dim threads, float* d_sin, const float* input, int ncols,
                    int nrows);
void launch_get_cos(launch_dim grid, launch_dim threads, float* d_cos, const float* input, int ncols,
                    int nrows);
void launch_multiply_normalization_coefficients(launch_dim grid, launch_dim threads, float* input,
                                                int ncols, int nrows);
void launch_divide_normalization_coefficients(launch_dim grid, launch_dim threads, float* input,
                                              int ncols, int nrows);
void launch_get_b(launch_dim grid, launch_dim threads, float* d_temp, const float* d_cos,
                  const float* d_DCT_result1, const float* d_sin, const float* d_DCT_result2, int ncols,
                  int nrows);
void launch_unwrap(launch_dim grid, launch_dim threads, float* d_A, const float* d_phi_accent, int ncols,
                   int nrows);

// Kernels of the least-squares solvers (see kernel/ls_stencils.h); wx and wy
// may be null for unit weights.
void launch_wrapped_divergence(launch_dim grid, launch_dim threads, float* d_b, const float* psi, const float* wx,
                               const float* wy, int ncols, int nrows);
void launch_weighted_laplacian(launch_dim grid, launch_dim threads, float* d_q, const float* p, const float* wx,
                               const float* wy, int ncols, int nrows);
void launch_divide_by_eigenvalues(launch_dim grid, launch_dim threads, float* coeffs, const float* row_eigenvalues,
                                  const float* col_eigenvalues, int ncols, int nrows);
// out = wrap(psi - phi).
void launch_wrapped_residual(launch_dim grid, launch_dim threads, float* out, const float* psi, const float* phi,
                             int ncols, int nrows);
// wx, wy = l1_weight of the base weights and the current estimate phi.
void launch_l1_weights(launch_dim grid, launch_dim threads, float* wx, float* wy, const float* base_wx,
                       const float* base_wy, const float* phi, const float* psi, float eps, int ncols, int nrows);

}  // namespace PHASE_BACKEND
