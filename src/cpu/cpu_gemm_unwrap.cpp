// The fixed pass through the DCT matrices on the CPU, its twelve products
// and seven kernels taken a block of the map's rows at a time.
//
// A 2-D transform L X R is two products: X R transforms each row on its
// own, and L (X R) mixes the rows, so it needs every row of X R before any
// row of its result. Between those meetings a block of rows goes on through
// every step that needs only its own rows: the product with L for the
// block, the kernels, and the next transform's product with R. The pass
// then meets 4 times, and ends, where its products and kernels one by one
// meet 19 times.
// Each meeting waits for the slowest thread, and on a machine whose cores
// other processes keep busy that is one the scheduler has put aside until
// its next turn (docs/performance.md).
//
// The blocks are those cpu_sgemm cuts each product into (cpu_gemm_blocks.h),
// every block the same single-threaded call, and the kernels the same
// per-pixel bodies, so the result is the one of the steps one by one, to
// the bit.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include <omp.h>

#include "cpu/cpu_blas_library.h"
#include "cpu/cpu_gemm_blocks.h"
#include "cpu/cpu_parts.h"
#include "cpu/cpu_team_barrier.h"
#include "cpu/cpu_worker_team.h"

namespace {

// The products of one block of rows [first, last) of an nrows x ncols map,
// on row-major images, as the column-major calls of cpu_sgemm make them.
struct row_block {
  const cpu_blas_calls& blas;
  int nrows, ncols, first, last;

  int rows() const { return last - first; }
  size_t offset() const { return static_cast<size_t>(first) * ncols; }

  // out = in R, where in and out hold just the block's rows.
  void times_right(const float* in, const float* R, float* out) const {
    blas.sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ncols, rows(), ncols, 1.0f, R, ncols, in, ncols, 0.0f,
               out, ncols);
  }
  // out = the block's rows of L in, where in is a whole map and out holds
  // just the block.
  void left_times(const float* L, const float* in, float* out) const {
    blas.sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, ncols, rows(), nrows, 1.0f, in, ncols,
               L + static_cast<size_t>(first) * nrows, nrows, 0.0f, out, ncols);
  }
  // One of the pass's kernels over the block: out, a..d hold just its rows.
  void kernel(elementwise_op op, float* out, const float* a = nullptr, const float* b = nullptr,
              const float* c = nullptr, const float* d = nullptr) const {
    elementwise_args p = image_args(rows(), ncols);
    p.out = out, p.a = a, p.b = b, p.c = c, p.d = d;
    cpu_fixed_pass_rows(op, p, first);
  }
};

}  // namespace

engine_status cpu_gemm_unwrap(const gemm_unwrap_args& g) {
  const int nrows = g.nrows, ncols = g.ncols;
  const int blocks = gemm_blocks(nrows);
  float *psi = g.psi, *sin = g.sin, *cos = g.cos;
  // t and r hold a transform's rows times R between the steps; est ends
  // holding the estimate.
  float *t = g.scratch1, *r = g.scratch2, *est = g.estimate;
  engine_status failure;
  const engine_status loaded = with_blas([&](const cpu_blas_calls& blas) {
    // Every thread, busy machine or not: a member the scheduler puts aside
    // holds up no block but its own.
    const int threads = omp_in_parallel() ? 1 : std::min(omp_get_max_threads(), blocks);
    // A block's rows for each thread, the product with L on its way to the
    // next step.
    const size_t block_values = static_cast<size_t>(gemm_block_start(nrows, blocks, 1) + 1) * ncols;
    // And u, a map beside t, so that the transforms of s and of c share
    // their meetings.
    const size_t values = block_values * threads + static_cast<size_t>(nrows) * ncols;
    std::unique_ptr<float[]> scratch(new (std::nothrow) float[values]);
    if (!scratch) {
      failure = cpu_out_of_memory("block of rows", values * sizeof(float), __FILE__, __LINE__);
      return;
    }
    float* u = scratch.get() + block_values * threads;
    const int kSteps = 5;
    std::atomic<int> next_block[kSteps] = {};
    team_barrier meeting;
    run_on_worker_team(threads, [&](int member, int team) {
      float* w = scratch.get() + block_values * member;
      // Step `step` on every block, each taken by the first member free,
      // and then the meeting.
      auto each_block = [&](int step, auto&& work) {
        for (int b = next_block[step].fetch_add(1); b < blocks; b = next_block[step].fetch_add(1))
          work(row_block{blas, nrows, ncols, gemm_block_start(nrows, blocks, b), gemm_block_start(nrows, blocks, b + 1)});
        if (step + 1 < kSteps) meeting.arrive_and_wait(team);
      };
      // s = sin(psi), c = cos(psi); t = s R, est = c R (the forward transforms begin).
      each_block(0, [&](const row_block& k) {
        const size_t o = k.offset();
        k.kernel(elementwise_op::get_sin, sin + o, psi + o);
        k.kernel(elementwise_op::get_cos, cos + o, psi + o);
        k.times_right(sin + o, g.DCT_XR, t + o);
        k.times_right(cos + o, g.DCT_XR, est + o);
      });
      // w = L t, the block's D(s); weighted, and times R^-1 into r. The
      // same for c, from est into u.
      each_block(1, [&](const row_block& k) {
        k.left_times(g.DCT_XL, t, w);
        k.kernel(elementwise_op::multiply_normalization_coefficients, w);
        k.times_right(w, g.IDCT_XR, r + k.offset());
        k.left_times(g.DCT_XL, est, w);
        k.kernel(elementwise_op::multiply_normalization_coefficients, w);
        k.times_right(w, g.IDCT_XR, u + k.offset());
      });
      // r1 = L^-1 r into w, r2 = L^-1 u into est's block; b = c r1 - s r2;
      // est = b R.
      each_block(2, [&](const row_block& k) {
        const size_t o = k.offset();
        k.left_times(g.IDCT_XL, r, w);
        k.left_times(g.IDCT_XL, u, est + o);
        k.kernel(elementwise_op::get_b, w, cos + o, w, sin + o, est + o);
        k.times_right(w, g.DCT_XR, est + o);
      });
      // w = L est, the block's D(b); divided by the weights, and times R^-1 into r.
      each_block(3, [&](const row_block& k) {
        k.left_times(g.DCT_XL, est, w);
        k.kernel(elementwise_op::divide_normalization_coefficients, w);
        k.times_right(w, g.IDCT_XR, r + k.offset());
      });
      // est = L^-1 r, the estimate; psi + the whole turns nearest to it.
      each_block(4, [&](const row_block& k) {
        const size_t o = k.offset();
        k.left_times(g.IDCT_XL, r, est + o);
        k.kernel(elementwise_op::unwrap, psi + o, est + o);
      });
    });
  });
  return loaded.ok() ? failure : loaded;
}
