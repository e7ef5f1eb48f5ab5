// Every element-wise operation on the device. The six kernels of the fixed
// pass are the named kernels below, each launched over the two-dimensional
// grid of launch_geometry.h; every other operation runs through one templated
// kernel over a one-dimensional grid-stride loop, which has no size limit.
// Built without --use_fast_math: sinf/cosf stay full-range and the divisions
// use div.full.f32 explicitly (see gpu/kernel/elementwise.h).
#include <algorithm>

#include "cuda/cuda_check.h"
#include "cuda/cuda_parts.h"
#include "cuda/launch_geometry.h"

namespace {

// The pixel of this thread in a two-dimensional launch, when it lies inside the image.
__device__ inline bool thread_element(int ncols, int nrows, int* x, int* y, size_t* i) {
  *x = blockIdx.x * blockDim.x + threadIdx.x;
  *y = blockIdx.y * blockDim.y + threadIdx.y;
  if (!(*y < nrows && *x < ncols)) return false;
  *i = static_cast<size_t>(*y) * ncols + *x;
  return true;
}

template <class Op>
__device__ inline void fixed_thread(const elementwise_args& p) {
  int x, y;
  size_t i;
  if (thread_element(p.ncols, p.nrows, &x, &y, &i)) Op()(x, y, i, p);
}

template <class Op>
__global__ void elementwise_kernel(elementwise_args p) {
  const size_t total = static_cast<size_t>(p.ncols) * p.nrows;
  const size_t stride = static_cast<size_t>(gridDim.x) * blockDim.x;
  const Op op;
  for (size_t i = static_cast<size_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < total; i += stride) {
    const int y = static_cast<int>(i / p.ncols);
    const int x = static_cast<int>(i - static_cast<size_t>(y) * p.ncols);
    op(x, y, i, p);
  }
}

const unsigned kThreads = 256;
const unsigned kMaxBlocks = 1u << 20;

template <class Op>
engine_status launch_1d(const elementwise_args& p, const char* name) {
  const size_t total = static_cast<size_t>(p.ncols) * p.nrows;
  if (total == 0) return {};
  const unsigned blocks = static_cast<unsigned>(std::min<size_t>((total + kThreads - 1) / kThreads, kMaxBlocks));
  elementwise_kernel<Op><<<blocks, kThreads>>>(p);
  return cuda_status(cudaGetLastError(), name, __FILE__, __LINE__);
}

}  // namespace

// The six kernels of the fixed pass, with their own names and parameters.
__global__ void get_sin(float* d_sin, const float* input, int ncols, int nrows) {
  elementwise_args p;
  p.out = d_sin, p.a = input, p.ncols = ncols, p.nrows = nrows;
  fixed_thread<ops::get_sin>(p);
}

__global__ void get_cos(float* d_cos, const float* input, int ncols, int nrows) {
  elementwise_args p;
  p.out = d_cos, p.a = input, p.ncols = ncols, p.nrows = nrows;
  fixed_thread<ops::get_cos>(p);
}

__global__ void multiply_normalization_coefficients(float* input, int ncols, int nrows) {
  elementwise_args p;
  p.out = input, p.ncols = ncols, p.nrows = nrows;
  fixed_thread<ops::multiply_normalization_coefficients>(p);
}

__global__ void divide_normalization_coefficients(float* input, int ncols, int nrows) {
  elementwise_args p;
  p.out = input, p.ncols = ncols, p.nrows = nrows;
  fixed_thread<ops::divide_normalization_coefficients>(p);
}

__global__ void get_b(float* d_temp, const float* d_cos, const float* d_DCT_result1, const float* d_sin,
                      const float* d_DCT_result2, int ncols, int nrows) {
  elementwise_args p;
  p.out = d_temp, p.a = d_cos, p.b = d_DCT_result1, p.c = d_sin, p.d = d_DCT_result2, p.ncols = ncols, p.nrows = nrows;
  fixed_thread<ops::get_b>(p);
}

__global__ void unwrap(float* d_A, const float* d_phi_accent, int ncols, int nrows) {
  elementwise_args p;
  p.out = d_A, p.a = d_phi_accent, p.ncols = ncols, p.nrows = nrows;
  fixed_thread<ops::unwrap>(p);
}

namespace {

engine_status launch_fixed(elementwise_op op, const elementwise_args& p) {
  // The compute capability is read once; the launch shape follows it.
  struct cached_major {
    int value = 0;
    engine_status status;
  };
  static const cached_major major = [] {
    cached_major m;
    m.status = cuda_compute_major(&m.value);
    return m;
  }();
  if (!major.status.ok()) return major.status;
  const launch_shape shape = choose_launch_geometry(major.value, p.ncols, p.nrows);
  if (!launch_fits(shape))
    return PHASE_FAILURE(failure_kind::unsupported,
                         "a map of " + std::to_string(p.nrows) + " rows needs " + std::to_string(shape.grid_y) +
                             " blocks in y; the fixed pass's kernels launch at most " + std::to_string(kMaxGridY) +
                             " (" + std::to_string(kMaxGridY * shape.block) + " rows)");
  if (shape.grid_x == 0 || shape.grid_y == 0) return {};
  const dim3 grid(shape.grid_x, shape.grid_y, 1), threads(shape.block, shape.block, 1);
  switch (op) {
    case elementwise_op::get_sin: get_sin<<<grid, threads>>>(p.out, p.a, p.ncols, p.nrows); break;
    case elementwise_op::get_cos: get_cos<<<grid, threads>>>(p.out, p.a, p.ncols, p.nrows); break;
    case elementwise_op::multiply_normalization_coefficients:
      multiply_normalization_coefficients<<<grid, threads>>>(p.out, p.ncols, p.nrows);
      break;
    case elementwise_op::divide_normalization_coefficients:
      divide_normalization_coefficients<<<grid, threads>>>(p.out, p.ncols, p.nrows);
      break;
    case elementwise_op::get_b: get_b<<<grid, threads>>>(p.out, p.a, p.b, p.c, p.d, p.ncols, p.nrows); break;
    case elementwise_op::unwrap: unwrap<<<grid, threads>>>(p.out, p.a, p.ncols, p.nrows); break;
    default: return PHASE_FAILURE(failure_kind::unsupported, "not a kernel of the fixed pass");
  }
  return cuda_status(cudaGetLastError(), elementwise_op_name(op), __FILE__, __LINE__);
}

}  // namespace

engine_status cuda_elementwise(elementwise_op op, const elementwise_args& args) {
  if (is_fixed_pass_kernel(op)) return launch_fixed(op, args);
  switch (op) {
#define PHASE_CUDA_OP(name)      \
  case elementwise_op::name:     \
    return launch_1d<ops::name>(args, "launch of " #name);
    PHASE_ELEMENTWISE_OPS(PHASE_CUDA_OP)
#undef PHASE_CUDA_OP
  }
  return PHASE_FAILURE(failure_kind::unsupported, "unknown element-wise operation");
}
