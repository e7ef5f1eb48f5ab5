#include "gpu/transform2d.h"

void transform2d(const engine_state& s, const float* L, const float* X, const float* R, float* T, float* Y) {
  const int nrows = s.nrows, ncols = s.ncols;
  // T = X * R (row-major): column-major T^T = R^T * X^T.
  blas_sgemm(s.handle, ncols, nrows, ncols, &s.alpha, R, ncols, X, ncols, &s.beta, T, ncols);
  // Y = L * T (row-major): column-major Y^T = T^T * L^T.
  blas_sgemm(s.handle, ncols, nrows, nrows, &s.alpha, T, ncols, L, nrows, &s.beta, Y, ncols);
}
