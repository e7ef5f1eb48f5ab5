/*
 * Builds, applies and releases the 2-D DCT of one image shape through a back end's function table.
 * A context is first reset and bound to its table and shape, then given a BLAS handle and either a
 * fast plan or four uploaded matrices. The forward and inverse transforms choose between the two
 * by whether a plan is set, and errors travel back as engine_status.
 */
#include "gpu/transform2d.h"

#include <new>

#include "core/dct_matrix.h"

// Overwrites every handle with null without freeing it, so a context in use must be released
// first. Only the address of ops is kept, so the table has to outlive the context.
void begin_transform_context(transform_context* t, const backend_ops& ops, int nrows, int ncols) {
  *t = transform_context();
  t->ops = &ops;
  t->nrows = nrows;
  t->ncols = ncols;
}

engine_status upload_transform_matrices(transform_context* t, const transform_matrices_view& m) {
  const backend_ops& ops = *t->ops;
  // The left matrices are square in nrows and the right ones in ncols: a 1000 x 500 image needs
  // 4,000,000 and 1,000,000 bytes for each.
  const size_t left_bytes = sizeof(float) * static_cast<size_t>(t->nrows) * t->nrows;
  const size_t right_bytes = sizeof(float) * static_cast<size_t>(t->ncols) * t->ncols;
  // In the order of the fixed program's set-up: each matrix allocated, then uploaded.
  struct step {
    float** target;
    const float* source;
    size_t bytes;
  } steps[] = {{&t->d_DCT_XL, m.DCT_XL, left_bytes},
               {&t->d_DCT_XR, m.DCT_XR, right_bytes},
               {&t->d_IDCT_XL, m.IDCT_XL, left_bytes},
               {&t->d_IDCT_XR, m.IDCT_XR, right_bytes}};
  for (const step& s : steps) {
    // The address is stored straight into the context, so a buffer whose upload fails can still be
    // found by release_transform_context.
    PHASE_TRY(ops.alloc(s.target, s.bytes));
    PHASE_TRY(ops.upload(*s.target, s.source, s.bytes));
  }
  return {};
}

engine_status create_transform_blas(transform_context* t) { return t->ops->blas_create(&t->blas); }

engine_status create_transform_plan(transform_context* t) {
  return t->ops->dct_plan_create(&t->plan, t->nrows, t->ncols);
}

engine_status create_transform_context(transform_context* t, const backend_ops& ops, int nrows, int ncols,
                                       bool fast) {
  begin_transform_context(t, ops, nrows, ncols);
  PHASE_TRY(create_transform_blas(t));
  // The plan replaces the matrices, so none are computed or uploaded on this path.
  if (fast) return create_transform_plan(t);
  transform_matrices m;
  // Host memory grows with the square of each side and can run out here; the exception becomes a
  // status like the device errors. For 20000 x 20000 the message reports 6,400,000,000 bytes.
  try {
    m = make_transform_matrices(nrows, ncols);
  } catch (const std::bad_alloc&) {
    const size_t bytes = sizeof(float) * 2 * (static_cast<size_t>(nrows) * nrows + static_cast<size_t>(ncols) * ncols);
    return PHASE_FAILURE(failure_kind::out_of_memory,
                         "the DCT matrices of --transform gemm need " + std::to_string(bytes) + " bytes");
  }
  return upload_transform_matrices(t, {m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()});
}

void release_transform_context(transform_context* t) {
  // A context that was never begun has no table to free with and holds nothing.
  if (!t->ops) return;
  for (float** m : {&t->d_DCT_XL, &t->d_DCT_XR, &t->d_IDCT_XL, &t->d_IDCT_XR}) {
    if (*m) t->ops->free(*m);
    *m = nullptr;
  }
  if (t->plan) t->ops->dct_plan_destroy(t->plan);
  if (t->blas) t->ops->blas_destroy(t->blas);
  // With all handles null again, a second release does nothing.
  t->plan = nullptr;
  t->blas = nullptr;
}

engine_status transform2d(const transform_context& t, const float* L, const float* X, const float* R, float* T,
                          float* Y) {
  // X is last read by the first product, which is why Y may share its storage, while T must be
  // separate because it carries the result between the two. With beta = 0 the old contents of T
  // and Y do not enter the result.
  const int nrows = t.nrows, ncols = t.ncols;
  // T = X * R (row-major): column-major T^T = R^T * X^T.
  PHASE_TRY(t.ops->sgemm(t.blas, ncols, nrows, ncols, &t.alpha, R, ncols, X, ncols, &t.beta, T, ncols));
  // Y = L * T (row-major): column-major Y^T = T^T * L^T.
  return t.ops->sgemm(t.blas, ncols, nrows, nrows, &t.alpha, T, ncols, L, nrows, &t.beta, Y, ncols);
}

engine_status forward_transform(const transform_context& t, const float* X, float* T, float* Y) {
  // The plan takes precedence; without one the four matrices must already be uploaded.
  if (t.plan) return t.ops->dct_forward(t.plan, X, T, Y);
  return transform2d(t, t.d_DCT_XL, X, t.d_DCT_XR, T, Y);
}

engine_status inverse_transform(const transform_context& t, const float* X, float* T, float* Y) {
  // T is overwritten here too, so a caller can reuse one scratch buffer for a forward and inverse
  // pair.
  if (t.plan) return t.ops->dct_inverse(t.plan, X, T, Y);
  return transform2d(t, t.d_IDCT_XL, X, t.d_IDCT_XR, T, Y);
}
