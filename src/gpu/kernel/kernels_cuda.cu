// The six kernels on the device. One thread per element; threads outside the
// image do nothing. Built without --use_fast_math: sinf/cosf stay full-range
// and the divisions use div.full.f32 explicitly (see elementwise.h).
#include "gpu/device.h"
#include "gpu/kernel/elementwise.h"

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

}  // namespace PHASE_BACKEND
