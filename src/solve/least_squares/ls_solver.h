#pragma once
// Least-squares unwrapping of the wrapped phase differences, with Neumann
// borders: the unweighted solution by one fast Poisson solve (two 2-D DCTs),
// the weighted one by conjugate gradients preconditioned with that solve.
// The solver's buffers are its own; the transforms come from a transform
// context of the same shape.
#include "gpu/transform2d.h"

// Conjugate-gradient tolerance (relative residual) and iteration bound.
const float kCgTolerance = 1e-4f;
const int kCgMaxIterations = 200;

struct ls_buffers {
  const backend_ops* ops = nullptr;
  int nrows = 0, ncols = 0;
  size_t n = 0;              // pixels
  float* d_psi = nullptr;    // wrapped phase (invalid pixels set to 0)
  float* d_phi = nullptr;    // current estimate
  float* d_res = nullptr;    // wrapped residual, then the snapped result
  float* d_delta = nullptr;  // correction of one refinement round
  float* d_b = nullptr;      // right-hand side of the normal equations
  float* d_r = nullptr;      // conjugate-gradient vectors, when there are edge weights
  float* d_z = nullptr;
  float* d_p = nullptr;
  float* d_q = nullptr;
  float* d_T = nullptr;        // transform scratch
  float* d_base_wx = nullptr;  // edge weights: 0 across an invalid pixel; null when not needed
  float* d_base_wy = nullptr;
  float* d_wx = nullptr;  // working weights of the reweighted fit
  float* d_wy = nullptr;
  float* d_row_eigenvalues = nullptr;  // 2 - 2 cos(pi y / nrows)
  float* d_col_eigenvalues = nullptr;  // 2 - 2 cos(pi x / ncols)
  backend_event* start_event = nullptr;
  backend_event* stop_event = nullptr;
};

// Device images the solver holds for a map: 5 for one Poisson solve, 4 more
// for conjugate gradients (whenever there are edge weights, base_weights),
// 2 for the edge validity, 2 more for reweighting (l1_weights), 1 for
// refinement.
int ls_buffer_images(bool base_weights, bool l1_weights, bool refinement);

// Allocates the buffers of one map shape, with the conjugate-gradient vectors
// and edge weights that weighted solves need (with_base_weights). Reweighting
// needs the working weights (with_l1_weights), refinement its correction
// (with_refinement); buffers not needed stay null.
engine_status create_ls_buffers(const backend_ops& ops, ls_buffers* s, int nrows, int ncols, bool with_base_weights,
                                bool with_l1_weights, bool with_refinement);

// Uploads one map: psi (row-major, invalid pixels already 0) and, when given,
// the edge weights (0 across an invalid pixel). The buffers are reused from
// map to map.
engine_status load_ls_frame(ls_buffers& s, const float* psi, const float* base_wx, const float* base_wy);
void release_ls_buffers(ls_buffers* s);

// out = the zero-mean solution of A out = rhs for unit weights, and where
// rhs_dot_out is not null, rhs . out into it.
engine_status poisson_solve(const transform_context& t, ls_buffers& s, const float* rhs, float* out,
                            float* rhs_dot_out = nullptr);

// The least-squares fit for a right-hand side D^T W r already made (of some
// gradients r) into out: one Poisson solve when wx is null, else conjugate
// gradients from out's contents. rhs and out are not conjugate-gradient
// vectors.
engine_status solve_ls_for_divergence(const transform_context& t, ls_buffers& s, const float* rhs, const float* wx,
                                      const float* wy, float* out, int* iterations,
                                      int max_iterations = kCgMaxIterations);

// Least-squares fit of the wrapped differences of `wrapped` into out: one
// Poisson solve when wx is null, else conjugate gradients from out's current
// contents. wrapped and out are neither d_b nor a conjugate-gradient vector.
// Adds the conjugate-gradient iterations used to *iterations.
engine_status solve_wrapped_ls(const transform_context& t, ls_buffers& s, const float* wrapped, const float* wx,
                               const float* wy, float* out, int* iterations, int max_iterations = kCgMaxIterations);
