/*
 * Solves the least-squares unwrapping equations on the device. Set-up allocates the buffers and
 * uploads the phase, edge weights and eigenvalues; each solve then builds a right-hand side from
 * wrapped differences and passes it to a single Poisson solve or to conjugate gradients, which use
 * that same Poisson solve as preconditioner. The solves share the scratch buffers in ls_solver, so
 * two of them must not run on one solver at once.
 */
#include "gpu/ls_solver.h"

#include <cmath>
#include <vector>

#include "gpu/gpu_assert.h"
#include "gpu/transform2d.h"

namespace PHASE_BACKEND {

namespace {

// The buffer is not filled, so it has to be written before it is read. The caller owns it.
float* new_buffer(size_t n) {
  float* d = nullptr;
  GPU_CHECK(device_malloc(&d, n * sizeof(float)));
  return d;
}

float* upload_new(const float* host, size_t n) {
  float* d = new_buffer(n);
  GPU_CHECK(device_upload(d, host, n * sizeof(float)));
  return d;
}

// For n = 4 the values are 0, 0.586, 2 and 3.414. The cosine is taken in double because for small
// k the difference from 2 is tiny and would lose its digits in float.
std::vector<float> axis_eigenvalues(int n) {
  const double pi = 3.14159265358979323846;
  std::vector<float> e(n);
  for (int k = 0; k < n; ++k) e[k] = static_cast<float>(2.0 - 2.0 * std::cos(pi * k / n));
  return e;
}

// x = A^-1 b by conjugate gradients, preconditioned by the unit-weight
// Poisson solve, starting from x's contents.
int conjugate_gradients(ls_solver& s, const float* b, const float* wx, const float* wy, float* x,
                        int max_iterations) {
  const int n = static_cast<int>(s.n), ncols = s.t.ncols, nrows = s.t.nrows;
  const blas_handle h = s.t.handle;
  const float b_norm = std::sqrt(blas_sdot(h, n, b, b));
  // A zero right-hand side leaves x as it was. The negated test also catches a NaN norm.
  if (!(b_norm > 0.0f)) return 0;

  // The first residual is computed from x, so x must hold defined values on entry: zeros or an
  // earlier estimate.
  launch_weighted_laplacian(s.t.grid, s.t.threads, s.d_q, x, wx, wy, ncols, nrows);
  blas_scopy(h, n, b, s.d_r);
  blas_saxpy(h, n, -1.0f, s.d_q, s.d_r);  // r = b - A x
  poisson_solve(s, s.d_r, s.d_z);
  blas_scopy(h, n, s.d_z, s.d_p);
  float rz = blas_sdot(h, n, s.d_r, s.d_z);
  int iteration = 0;
  while (iteration < max_iterations) {
    ++iteration;
    launch_weighted_laplacian(s.t.grid, s.t.threads, s.d_q, s.d_p, wx, wy, ncols, nrows);
    const float pq = blas_sdot(h, n, s.d_p, s.d_q);
    // Stops before dividing by a zero, negative or NaN curvature; x keeps the last good step,
    // though this iteration is still counted.
    if (!(pq > 0.0f)) break;
    const float alpha = rz / pq;
    blas_saxpy(h, n, alpha, s.d_p, x);
    // The residual is updated from d_q instead of being recomputed as b - A x, which saves a
    // second stencil pass.
    blas_saxpy(h, n, -alpha, s.d_q, s.d_r);
    if (iteration == max_iterations) break;  // no new direction is needed after the last step
    // The test is relative to b: with b_norm = 50 it stops at a residual norm of 0.005.
    if (std::sqrt(blas_sdot(h, n, s.d_r, s.d_r)) <= kCgTolerance * b_norm) break;
    poisson_solve(s, s.d_r, s.d_z);
    const float rz_next = blas_sdot(h, n, s.d_r, s.d_z);
    // Scaling p first and then adding z forms the new direction in place, without another buffer.
    blas_sscal(h, n, rz_next / rz, s.d_p);
    blas_saxpy(h, n, 1.0f, s.d_z, s.d_p);  // p = z + beta p
    rz = rz_next;
  }
  return iteration;
}

}  // namespace

void setup_ls_solver(ls_solver* s, int nrows, int ncols, bool fast, const float* psi, const float* base_wx,
                     const float* base_wy, bool with_l1_weights) {
  setup_transform(&s->t, nrows, ncols, fast);
  s->n = static_cast<size_t>(nrows) * ncols;
  s->d_psi = upload_new(psi, s->n);
  for (float** b : {&s->d_phi, &s->d_res, &s->d_delta, &s->d_b, &s->d_r, &s->d_z, &s->d_p, &s->d_q, &s->d_T})
    *b = new_buffer(s->n);
  if (base_wx) {
    s->d_base_wx = upload_new(base_wx, s->n);
    s->d_base_wy = upload_new(base_wy, s->n);
  }
  if (with_l1_weights) {
    s->d_wx = new_buffer(s->n);
    s->d_wy = new_buffer(s->n);
  }
  // The temporary vector lives until the end of the full statement, so its data stays valid during
  // the upload.
  s->d_row_eigenvalues = upload_new(axis_eigenvalues(nrows).data(), nrows);
  s->d_col_eigenvalues = upload_new(axis_eigenvalues(ncols).data(), ncols);
}

void release_ls_solver(ls_solver* s) {
  for (float** b : {&s->d_psi, &s->d_phi, &s->d_res, &s->d_delta, &s->d_b, &s->d_r, &s->d_z, &s->d_p, &s->d_q, &s->d_T,
                    &s->d_base_wx, &s->d_base_wy, &s->d_wx, &s->d_wy, &s->d_row_eigenvalues, &s->d_col_eigenvalues}) {
    // Weight buffers that set-up did not create are still null and are skipped.
    if (*b) device_free(*b);
    *b = nullptr;
  }
  release_device(&s->t);
}

void poisson_solve(ls_solver& s, const float* rhs, float* out) {
  // Neither rhs nor out may be d_T, which is scratch for both transforms; out may be rhs.
  forward_transform(s.t, rhs, s.d_T, out);
  launch_divide_by_eigenvalues(s.t.grid, s.t.threads, out, s.d_row_eigenvalues, s.d_col_eigenvalues, s.t.ncols,
                               s.t.nrows);
  inverse_transform(s.t, out, s.d_T, out);
}

int solve_wrapped_ls(ls_solver& s, const float* wrapped, const float* wx, const float* wy, float* out,
                     int max_iterations) {
  // The right-hand side must use the same weights as the operator solved below, or the two
  // describe different fits.
  launch_wrapped_divergence(s.t.grid, s.t.threads, s.d_b, wrapped, wx, wy, s.t.ncols, s.t.nrows);
  if (!wx) {
    poisson_solve(s, s.d_b, out);
    return 0;
  }
  // out is the starting point here, whereas the Poisson branch overwrites it.
  return conjugate_gradients(s, s.d_b, wx, wy, out, max_iterations);
}

}  // namespace PHASE_BACKEND
