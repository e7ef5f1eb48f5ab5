/*
 * Runs one map's least-squares phase fit through a table of back-end operations, with its working
 * arrays held in one set of buffers. The calls go in order: create the buffers for a shape, load a
 * frame, solve as often as needed, release. A solve first turns wrapped differences into a
 * right-hand side in d_b, unless the caller brings its own, then takes either one Poisson solve or
 * conjugate gradients, which call that same Poisson solve for each new direction. Solves share the
 * scratch and conjugate-gradient vectors, so each weighted solve overwrites the last one's.
 */
#include "solve/least_squares/ls_solver.h"

#include <cmath>
#include <vector>

#include "core/cancellation.h"
#include "core/dct_matrix.h"
#include "core/phase_math.h"

namespace {

engine_status weighted_laplacian(const ls_buffers& s, float* q, const float* p, const float* wx, const float* wy) {
  return s.ops->elementwise(elementwise_op::weighted_laplacian, stencil_args(s.nrows, s.ncols, q, p, wx, wy));
}

// q = A p and its dot product with p, in one sweep where the back end fuses them.
engine_status laplacian_and_dot(const transform_context& t, const ls_buffers& s, float* q, const float* p,
                                const float* wx, const float* wy, float* p_dot_q) {
  // The fused entry is optional. Without it the product must come first, since the dot reads the q
  // it has just written.
  if (!s.ops->laplacian_dot) {
    PHASE_TRY(weighted_laplacian(s, q, p, wx, wy));
    return s.ops->sdot(t.blas, static_cast<int>(s.n), p, q, p_dot_q);
  }
  return s.ops->laplacian_dot(stencil_args(s.nrows, s.ncols, q, p, wx, wy), p_dot_q);
}

// x += alpha p, r -= alpha q, and the new r's squared norm, likewise.
engine_status step_and_norm(const transform_context& t, const ls_buffers& s, float* x, float* r, const float* p,
                            const float* q, float alpha, float* r_dot_r) {
  const elementwise_args e = cg_step_args(s.nrows, s.ncols, x, r, p, q, alpha);
  if (s.ops->cg_step_dot) return s.ops->cg_step_dot(e, r_dot_r);
  // The residual is updated before its norm is taken, so the stopping test sees the state after
  // this step.
  PHASE_TRY(s.ops->elementwise(elementwise_op::cg_step, e));
  return s.ops->sdot(t.blas, static_cast<int>(s.n), r, r, r_dot_r);
}

// One of the element-wise vector operations of conjugate gradients.
engine_status vector_op(const ls_buffers& s, elementwise_op op, float* out, const float* a, const float* b,
                        float scalar) {
  return s.ops->elementwise(op, vector_args(s.nrows, s.ncols, out, a, b, scalar));
}

// x = A^-1 b by conjugate gradients, preconditioned by the unit-weight
// Poisson solve, starting from x's contents.
engine_status conjugate_gradients(const transform_context& t, ls_buffers& s, const float* b, const float* wx,
                                  const float* wy, float* x, int max_iterations, int* iterations) {
  const backend_ops& ops = *s.ops;
  const int n = static_cast<int>(s.n);
  backend_blas* const h = t.blas;
  float bb = 0.0f;
  PHASE_TRY(ops.sdot(h, n, b, b, &bb));
  const float b_norm = std::sqrt(bb);
  // Written as a negation so that a NaN norm also stops here. x then keeps its starting contents
  // and no iteration is counted.
  if (!(b_norm > 0.0f)) return {};

  PHASE_TRY(weighted_laplacian(s, s.d_q, x, wx, wy));
  PHASE_TRY(vector_op(s, elementwise_op::difference, s.d_r, b, s.d_q, 0.0f));  // r = b - A x
  // The first direction is the preconditioned residual itself: solved straight into p.
  float rz = 0.0f;
  PHASE_TRY(poisson_solve(t, s, s.d_r, s.d_p, &rz));
  int iteration = 0;
  while (iteration < max_iterations) {
    PHASE_STOP_IF_CANCELLED();
    ++iteration;
    // The caller's counter accumulates over solves, while the local one bounds this solve alone.
    ++*iterations;
    float pq = 0.0f;
    PHASE_TRY(laplacian_and_dot(t, s, s.d_q, s.d_p, wx, wy, &pq));
    // pq is p . A p, the divisor of the step length. It is 0 when p is 0, as when x already solves
    // the system, and stopping here keeps x as it stands.
    if (!(pq > 0.0f)) break;
    float rr = 0.0f;
    PHASE_TRY(step_and_norm(t, s, x, s.d_r, s.d_p, s.d_q, rz / pq, &rr));
    if (iteration == max_iterations) break;  // no new direction is needed after the last step
    // Measured against b, not the first residual, so a good starting x saves iterations: with a
    // b_norm of 50 the solve stops once the residual's norm is at most 0.005.
    if (std::sqrt(rr) <= kCgTolerance * b_norm) break;
    float rz_next = 0.0f;
    PHASE_TRY(poisson_solve(t, s, s.d_r, s.d_z, &rz_next));
    // rz must still hold the previous product here: if it falls from 8 to 2, beta is 0.25.
    PHASE_TRY(vector_op(s, elementwise_op::cg_direction, s.d_p, s.d_z, nullptr, rz_next / rz));  // p = z + beta p
    rz = rz_next;
  }
  return {};
}

}  // namespace

// Must agree with the allocations in create_ls_buffers: all three flags give 5 + 6 + 2 + 1 = 14.
// The two eigenvalue tables are left out, being one row or column long rather than an image.
int ls_buffer_images(bool base_weights, bool l1_weights, bool refinement) {
  return 5 + (base_weights ? 4 + 2 : 0) + (l1_weights ? 2 : 0) + (refinement ? 1 : 0);
}

engine_status create_ls_buffers(const backend_ops& ops, ls_buffers* s, int nrows, int ncols, bool with_base_weights,
                                bool with_l1_weights, bool with_refinement) {
  *s = ls_buffers();
  // Set before the first allocation, because release_ls_buffers does nothing without it. Only the
  // pointer is kept, so ops must outlive the buffers, and any buffers *s held before must already
  // have been released.
  s->ops = &ops;
  s->nrows = nrows;
  s->ncols = ncols;
  s->n = static_cast<size_t>(nrows) * ncols;
  const size_t bytes = s->n * sizeof(float);
  auto upload_new = [&](float** d, const float* host, size_t count) {
    PHASE_TRY(ops.alloc(d, count * sizeof(float)));
    return ops.upload(*d, host, count * sizeof(float));
  };
  for (float** b : {&s->d_psi, &s->d_phi, &s->d_res, &s->d_b, &s->d_T}) PHASE_TRY(ops.alloc(b, bytes));
  if (with_refinement) PHASE_TRY(ops.alloc(&s->d_delta, bytes));
  if (with_base_weights)
    for (float** b : {&s->d_base_wx, &s->d_base_wy, &s->d_r, &s->d_z, &s->d_p, &s->d_q}) PHASE_TRY(ops.alloc(b, bytes));
  if (with_l1_weights) {
    PHASE_TRY(ops.alloc(&s->d_wx, bytes));
    PHASE_TRY(ops.alloc(&s->d_wy, bytes));
  }
  // One table per axis, as the eigenvalues of the unit-weight Laplacian separate: for 4 rows they
  // are 0, 0.586, 2 and 3.414.
  PHASE_TRY(upload_new(&s->d_row_eigenvalues, laplacian_axis_eigenvalues(nrows).data(), nrows));
  PHASE_TRY(upload_new(&s->d_col_eigenvalues, laplacian_axis_eigenvalues(ncols).data(), ncols));
  PHASE_TRY(ops.event_create(&s->start_event));
  return ops.event_create(&s->stop_event);
}

engine_status load_ls_frame(ls_buffers& s, const float* psi, const float* base_wx, const float* base_wy) {
  const size_t bytes = s.n * sizeof(float);
  PHASE_TRY(s.ops->upload(s.d_psi, psi, bytes));
  // Weights from an earlier map stay in their buffers, so the solve must be given a null wx to
  // ignore them.
  if (!base_wx) return {};
  if (!s.d_base_wx) return PHASE_FAILURE(failure_kind::unsupported, "edge weights without their buffers");
  PHASE_TRY(s.ops->upload(s.d_base_wx, base_wx, bytes));
  return s.ops->upload(s.d_base_wy, base_wy, bytes);
}

void release_ls_buffers(ls_buffers* s) {
  if (!s->ops) return;
  for (float** b : {&s->d_psi, &s->d_phi, &s->d_res, &s->d_delta, &s->d_b, &s->d_r, &s->d_z, &s->d_p, &s->d_q,
                    &s->d_T, &s->d_base_wx, &s->d_base_wy, &s->d_wx, &s->d_wy, &s->d_row_eigenvalues,
                    &s->d_col_eigenvalues}) {
    // Buffers that were not requested are null and skipped. Clearing each pointer makes a second
    // release harmless.
    if (*b) s->ops->free(*b);
    *b = nullptr;
  }
  if (s->start_event) s->ops->event_destroy(s->start_event);
  if (s->stop_event) s->ops->event_destroy(s->stop_event);
  s->start_event = s->stop_event = nullptr;
}

engine_status poisson_solve(const transform_context& t, ls_buffers& s, const float* rhs, float* out,
                            float* rhs_dot_out) {
  // A combined solve needs both a plan and the back end's entry for it; otherwise the steps below
  // do the same work through d_T.
  if (t.plan && t.ops->poisson_solve) return t.ops->poisson_solve(t.plan, rhs, out, rhs_dot_out);
  PHASE_TRY(forward_transform(t, rhs, s.d_T, out));
  PHASE_TRY(s.ops->elementwise(elementwise_op::divide_by_eigenvalues,
                               eigenvalue_args(s.nrows, s.ncols, out, s.d_row_eigenvalues, s.d_col_eigenvalues)));
  PHASE_TRY(inverse_transform(t, out, s.d_T, out));
  // rhs is read again after out has been overwritten, so the two must be different buffers when
  // the dot product is wanted.
  return rhs_dot_out ? s.ops->sdot(t.blas, static_cast<int>(s.n), rhs, out, rhs_dot_out) : engine_status();
}

engine_status solve_wrapped_ls(const transform_context& t, ls_buffers& s, const float* wrapped, const float* wx,
                               const float* wy, float* out, int* iterations, int max_iterations) {
  const elementwise_args divergence = stencil_args(s.nrows, s.ncols, s.d_b, wrapped, wx, wy);
  PHASE_TRY(s.ops->elementwise(elementwise_op::wrapped_divergence, divergence));
  return solve_ls_for_divergence(t, s, s.d_b, wx, wy, out, iterations, max_iterations);
}

engine_status solve_ls_for_divergence(const transform_context& t, ls_buffers& s, const float* rhs, const float* wx,
                                      const float* wy, float* out, int* iterations, int max_iterations) {
  // The direct solve ignores out's old contents and leaves *iterations untouched.
  if (!wx) return poisson_solve(t, s, rhs, out);
  // d_r stands for all four vectors, which create_ls_buffers allocates together.
  if (!s.d_r) return PHASE_FAILURE(failure_kind::unsupported, "weighted solve without conjugate-gradient buffers");
  return conjugate_gradients(t, s, rhs, wx, wy, out, max_iterations, iterations);
}
