#include "gpu/transform2d.h"

namespace PHASE_BACKEND {

void transform2d(const engine_state& s, const float* L, const float* X, const float* R, float* T, float* Y) {
  const int nrows = s.nrows, ncols = s.ncols;
  // T = X * R (row-major): column-major T^T = R^T * X^T.
  blas_sgemm(s.handle, ncols, nrows, ncols, &s.alpha, R, ncols, X, ncols, &s.beta, T, ncols);
  // Y = L * T (row-major): column-major Y^T = T^T * L^T.
  blas_sgemm(s.handle, ncols, nrows, nrows, &s.alpha, T, ncols, L, nrows, &s.beta, Y, ncols);
}

void forward_transform(const engine_state& s, const float* X, float* T, float* Y) {
  if (s.plan)
    dct2d_forward(s.plan, X, T, Y);
  else
    transform2d(s, s.d_DCT_XL, X, s.d_DCT_XR, T, Y);
}

void inverse_transform(const engine_state& s, const float* X, float* T, float* Y) {
  if (s.plan)
    dct2d_inverse(s.plan, X, T, Y);
  else
    transform2d(s, s.d_IDCT_XL, X, s.d_IDCT_XR, T, Y);
}

}  // namespace PHASE_BACKEND
