// The six kernels on the device. One thread per element; threads outside the
// image do nothing. Built without --use_fast_math: sinf/cosf stay full-range
// and the divisions use div.full.f32 explicitly (see elementwise.h).
#include "gpu/device.h"
#include "gpu/kernel/elementwise.h"
#include "gpu/kernel/ls_stencils.h"

namespace PHASE_BACKEND {

namespace {

__device__ inline bool thread_element(int ncols, int nrows, int* x, int* y, size_t* i) {
  *x = blockIdx.x * blockDim.x + threadIdx.x;
  *y = blockIdx.y * blockDim.y + threadIdx.y;
  if (!(*y < nrows && *x < ncols)) return false;
  *i = static_cast<size_t>(*y) * ncols + *x;
  return true;
}

dim3 to_dim3(launch_dim d) { return dim3(d.x, d.y, d.z); }

}  // namespace

__global__ void get_sin(float* d_sin, const float* input, int ncols, int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i)) d_sin[i] = get_sin_element(input[i]);
}

__global__ void get_cos(float* d_cos, const float* input, int ncols, int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i)) d_cos[i] = get_cos_element(input[i]);
}

__global__ void multiply_normalization_coefficients(float* input, int ncols, int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i)) input[i] = multiply_normalization_element(input[i], x, y);
}

__global__ void divide_normalization_coefficients(float* input, int ncols, int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i)) input[i] = divide_normalization_element(input[i], x, y);
}

__global__ void get_b(float* d_temp, const float* d_cos, const float* d_DCT_result1, const float* d_sin,
                      const float* d_DCT_result2, int ncols, int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i))
    d_temp[i] = get_b_element(d_cos[i], d_DCT_result1[i], d_sin[i], d_DCT_result2[i]);
}

__global__ void unwrap(float* d_A, const float* d_phi_accent, int ncols, int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i)) d_A[i] = unwrap_element(d_A[i], d_phi_accent[i]);
}

void launch_get_sin(launch_dim grid, launch_dim threads, float* d_sin, const float* input, int ncols,
                    int nrows) {
  get_sin<<<to_dim3(grid), to_dim3(threads)>>>(d_sin, input, ncols, nrows);
}

void launch_get_cos(launch_dim grid, launch_dim threads, float* d_cos, const float* input, int ncols,
                    int nrows) {
  get_cos<<<to_dim3(grid), to_dim3(threads)>>>(d_cos, input, ncols, nrows);
}

void launch_multiply_normalization_coefficients(launch_dim grid, launch_dim threads, float* input,
                                                int ncols, int nrows) {
  multiply_normalization_coefficients<<<to_dim3(grid), to_dim3(threads)>>>(input, ncols, nrows);
}

void launch_divide_normalization_coefficients(launch_dim grid, launch_dim threads, float* input,
                                              int ncols, int nrows) {
  divide_normalization_coefficients<<<to_dim3(grid), to_dim3(threads)>>>(input, ncols, nrows);
}

void launch_get_b(launch_dim grid, launch_dim threads, float* d_temp, const float* d_cos,
                  const float* d_DCT_result1, const float* d_sin, const float* d_DCT_result2, int ncols,
                  int nrows) {
  get_b<<<to_dim3(grid), to_dim3(threads)>>>(d_temp, d_cos, d_DCT_result1, d_sin, d_DCT_result2, ncols,
                                             nrows);
}

void launch_unwrap(launch_dim grid, launch_dim threads, float* d_A, const float* d_phi_accent, int ncols,
                   int nrows) {
  unwrap<<<to_dim3(grid), to_dim3(threads)>>>(d_A, d_phi_accent, ncols, nrows);
}

__global__ void wrapped_divergence(float* d_b, const float* psi, const float* wx, const float* wy, int ncols,
                                   int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i)) d_b[i] = wrapped_divergence_element(psi, wx, wy, x, y, ncols, nrows);
}

__global__ void weighted_laplacian(float* d_q, const float* p, const float* wx, const float* wy, int ncols,
                                   int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i)) d_q[i] = weighted_laplacian_element(p, wx, wy, x, y, ncols, nrows);
}

__global__ void divide_by_eigenvalues(float* coeffs, const float* row_eigenvalues, const float* col_eigenvalues,
                                      int ncols, int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i))
    coeffs[i] = divide_by_eigenvalue_element(coeffs[i], row_eigenvalues[y], col_eigenvalues[x], x, y);
}

__global__ void wrapped_residual(float* out, const float* psi, const float* phi, int ncols, int nrows) {
  int x, y;
  size_t i;
  if (thread_element(ncols, nrows, &x, &y, &i)) out[i] = wrap_angle(psi[i] - phi[i]);
}

__global__ void l1_weights(float* wx, float* wy, const float* base_wx, const float* base_wy, const float* phi,
                           const float* psi, float eps, int ncols, int nrows) {
  int x, y;
  size_t i;
  if (!thread_element(ncols, nrows, &x, &y, &i)) return;
  if (x + 1 < ncols) wx[i] = l1_weight(base_wx[i], phi[i + 1] - phi[i], psi[i + 1] - psi[i], eps);
  if (y + 1 < nrows) wy[i] = l1_weight(base_wy[i], phi[i + ncols] - phi[i], psi[i + ncols] - psi[i], eps);
}

void launch_wrapped_divergence(launch_dim grid, launch_dim threads, float* d_b, const float* psi, const float* wx,
                               const float* wy, int ncols, int nrows) {
  wrapped_divergence<<<to_dim3(grid), to_dim3(threads)>>>(d_b, psi, wx, wy, ncols, nrows);
}

void launch_weighted_laplacian(launch_dim grid, launch_dim threads, float* d_q, const float* p, const float* wx,
                               const float* wy, int ncols, int nrows) {
  weighted_laplacian<<<to_dim3(grid), to_dim3(threads)>>>(d_q, p, wx, wy, ncols, nrows);
}

void launch_divide_by_eigenvalues(launch_dim grid, launch_dim threads, float* coeffs, const float* row_eigenvalues,
                                  const float* col_eigenvalues, int ncols, int nrows) {
  divide_by_eigenvalues<<<to_dim3(grid), to_dim3(threads)>>>(coeffs, row_eigenvalues, col_eigenvalues, ncols, nrows);
}

void launch_wrapped_residual(launch_dim grid, launch_dim threads, float* out, const float* psi, const float* phi,
                             int ncols, int nrows) {
  wrapped_residual<<<to_dim3(grid), to_dim3(threads)>>>(out, psi, phi, ncols, nrows);
}

void launch_l1_weights(launch_dim grid, launch_dim threads, float* wx, float* wy, const float* base_wx,
                       const float* base_wy, const float* phi, const float* psi, float eps, int ncols, int nrows) {
  l1_weights<<<to_dim3(grid), to_dim3(threads)>>>(wx, wy, base_wx, base_wy, phi, psi, eps, ncols, nrows);
}

}  // namespace PHASE_BACKEND
