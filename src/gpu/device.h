#pragma once
// The device interface the engine is written against: one table of plain
// function pointers per back end. The CPU back end (src/cpu) is linked into
// every program; the CUDA back end (src/cuda) is a shared library of its own
// that the general tool opens only when CUDA is asked for or a driver is found
// (gpu/backend_loader.h). The engine itself is compiled once and never knows
// which back end runs.
//
// Buffers are device pointers to row-major float arrays. Handles are typed and
// opaque; each back end defines its own structs. Every call that can fail
// returns an engine_status. Work runs in issue order; copies block until done.
#include <cstddef>

#include "core/status.h"
#include "kernels/elementwise_ops.h"

struct backend_blas;      // a BLAS library handle
struct backend_dct_plan;  // a fast 2-D DCT of one shape
struct backend_event;     // a timing mark in the stream of work

// Bumped whenever the table changes, so that a stale CUDA library is refused.
const int kBackendAbiVersion = 8;

// The buffers of the fixed pass through the DCT matrices, each an nrows x
// ncols image unless said, all distinct.
struct gemm_unwrap_args {
  int nrows = 0, ncols = 0;
  const float* DCT_XL = nullptr;   // nrows x nrows, the forward transform's left matrix
  const float* DCT_XR = nullptr;   // ncols x ncols, its right one
  const float* IDCT_XL = nullptr;  // the inverse transform's
  const float* IDCT_XR = nullptr;
  float* psi = nullptr;       // the wrapped phase, then the unwrapped phase
  float* estimate = nullptr;  // ends holding the least-squares estimate
  float* sin = nullptr;       // ends holding sin(psi)
  float* cos = nullptr;       // and cos(psi)
  float* scratch1 = nullptr;  // left undefined
  float* scratch2 = nullptr;
};

struct backend_ops {
  int abi_version;
  const char* name;         // "cpu" or "cuda"
  const char* description;  // "CPU (OpenBLAS, FFTW)", for the summary line

  // Whether a device answers; the CPU always does.
  engine_status (*probe)();
  // Major number of device 0's compute capability; null where there is none.
  engine_status (*compute_major)(int* major);

  // Memory and copies.
  engine_status (*alloc)(float** d_ptr, size_t bytes);
  void (*free)(float* d_ptr);
  engine_status (*upload)(float* d_dst, const float* h_src, size_t bytes);
  engine_status (*download)(float* h_dst, const float* d_src, size_t bytes);
  // Waits for all work issued so far and reports any failure it raised.
  engine_status (*synchronize)();

  // Single-precision BLAS on column-major operands, no transposes:
  // C = alpha A B + beta C with A m x k, B k x n, C m x n.
  engine_status (*blas_create)(backend_blas** handle);
  void (*blas_destroy)(backend_blas* handle);
  engine_status (*sgemm)(backend_blas* handle, int m, int n, int k, const float* alpha, const float* A, int lda,
                         const float* B, int ldb, const float* beta, float* C, int ldc);
  // Level 1 on n-element vectors: the dot product (to the host), y = alpha x + y,
  // y = x.
  engine_status (*sdot)(backend_blas* handle, int n, const float* x, const float* y, float* result);
  engine_status (*saxpy)(backend_blas* handle, int n, float alpha, const float* x, float* y);

  // Fast orthonormal 2-D DCT of an nrows x ncols image: forward the DCT-II
  // along both axes, inverse the DCT-III, the same transforms as the products
  // with the orthonormal DCT matrices. T is scratch of the image's size,
  // distinct from X and Y; Y may be X.
  engine_status (*dct_plan_create)(backend_dct_plan** plan, int nrows, int ncols);
  void (*dct_plan_destroy)(backend_dct_plan* plan);
  engine_status (*dct_forward)(backend_dct_plan* plan, const float* X, float* T, float* Y);
  engine_status (*dct_inverse)(backend_dct_plan* plan, const float* X, float* T, float* Y);
  const char* fft_name;  // "FFTW", "cuFFT"
  // Fused unit-weight solves on a fast DCT plan, null where the back end has
  // none (the engine then runs the transforms and sweeps one by one).
  // poisson_solve: out = the zero-mean solution of the Neumann Poisson
  // equation -laplacian(out) = rhs, and where rhs_dot_out is not null the
  // dot product of rhs and out into it (a step of conjugate gradients wants
  // it, and the back end takes it while out is in cache). ls_unwrap: out = psi plus the whole turns
  // of 2 pi that bring it nearest to the least-squares fit of psi's wrapped
  // differences, the fit shifted by the circular mean of wrap(psi - fit).
  // rhs, psi and out are distinct nrows x ncols images.
  engine_status (*poisson_solve)(backend_dct_plan* plan, const float* rhs, float* out, float* rhs_dot_out);
  engine_status (*ls_unwrap)(backend_dct_plan* plan, const float* psi, float* out);

  // The fixed pass through the DCT matrices, null where the back end has
  // none (the engine then issues its products and kernels one by one): the
  // same products, cut as sgemm cuts them, and the same kernels, with the
  // same result to the bit, but each block of the map's rows is taken
  // through several of them at a time, so that the threads wait for each
  // other 5 times a pass instead of 19.
  engine_status (*gemm_unwrap)(const gemm_unwrap_args& args);

  // Timing marks.
  engine_status (*event_create)(backend_event** event);
  void (*event_destroy)(backend_event* event);
  engine_status (*event_record)(backend_event* event);
  engine_status (*event_synchronize)(backend_event* event);
  engine_status (*event_elapsed_ms)(backend_event* start, backend_event* stop, float* ms);

  // One element-wise operation over the args' ncols x nrows image. Each pixel
  // touches only its own element of every output.
  engine_status (*elementwise)(elementwise_op op, const elementwise_args& args);
  // Two steps of conjugate gradients, each fused with the dot product that
  // follows it, so that the vectors are read once; null where the back end
  // has none (the engine then runs the operation and sdot one after the
  // other). laplacian_dot: weighted_laplacian on args, and *dot = a . out.
  // cg_step_dot: cg_step on args, and *dot = out2 . out2.
  engine_status (*laplacian_dot)(const elementwise_args& args, float* dot);
  engine_status (*cg_step_dot)(const elementwise_args& args, float* dot);

  // Limits the host threads that work issued from the calling thread uses to
  // limit (0: leaves it) and returns the limit before; null where the work
  // does not run on host threads.
  int (*host_threads)(int limit);
};

// The CPU back end: host memory, OpenBLAS, FFTW, OpenMP loops.
const backend_ops& cpu_backend();
