#pragma once
// Least-squares unwrapping of the wrapped phase differences, with Neumann
// borders: the unweighted solution by one fast Poisson solve (two 2-D DCTs),
// the weighted one by conjugate gradients preconditioned with that solve.
#include "gpu/device_setup.h"

namespace PHASE_BACKEND {

// Conjugate-gradient tolerance (relative residual) and iteration bound.
const float kCgTolerance = 1e-4f;
const int kCgMaxIterations = 200;

struct ls_solver {
  engine_state t;  // transforms, geometry, BLAS handle, events
  size_t n = 0;    // pixels
  float* d_psi = nullptr;    // wrapped phase (invalid pixels set to 0)
  float* d_phi = nullptr;    // current estimate
  float* d_res = nullptr;    // wrapped residual, then the snapped result
  float* d_delta = nullptr;  // correction of one refinement round
  float* d_b = nullptr;      // right-hand side of the normal equations
  float* d_r = nullptr;      // conjugate-gradient vectors
  float* d_z = nullptr;
  float* d_p = nullptr;
  float* d_q = nullptr;
  float* d_T = nullptr;      // transform scratch
  float* d_base_wx = nullptr;  // 0/1 validity of each edge; null when every pixel is valid
  float* d_base_wy = nullptr;
  float* d_wx = nullptr;     // working weights of the reweighted fit
  float* d_wy = nullptr;
  float* d_row_eigenvalues = nullptr;  // 2 - 2 cos(pi y / nrows)
  float* d_col_eigenvalues = nullptr;  // 2 - 2 cos(pi x / ncols)
};

// Uploads psi (row-major, invalid pixels already 0) and, when given, the edge
// validity weights; reweighting needs the working weights (with_l1_weights).
void setup_ls_solver(ls_solver* s, int nrows, int ncols, bool fast, const float* psi, const float* base_wx,
                     const float* base_wy, bool with_l1_weights);
void release_ls_solver(ls_solver* s);

// out = the zero-mean solution of A out = rhs for unit weights.
void poisson_solve(ls_solver& s, const float* rhs, float* out);

// Least-squares fit of the wrapped differences of `wrapped` into out: one
// Poisson solve when wx is null, else conjugate gradients from out's current
// contents. wrapped and out are neither d_b nor a conjugate-gradient vector.
// Returns the conjugate-gradient iterations used.
int solve_wrapped_ls(ls_solver& s, const float* wrapped, const float* wx, const float* wy, float* out,
                     int max_iterations = kCgMaxIterations);

}  // namespace PHASE_BACKEND
