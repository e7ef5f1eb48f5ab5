#pragma once
#include "gpu/device_setup.h"

namespace PHASE_BACKEND {

// Y = L * X * R for a row-major nrows x ncols X, an nrows x nrows L and an
// ncols x ncols R, as two GEMMs on the BLAS's column-major view (a row-major
// array read column-major is its transpose, so the products run in reverse
// order). T is nrows x ncols scratch, distinct from X and Y; Y may be X.
void transform2d(const engine_state& s, const float* L, const float* X, const float* R, float* T, float* Y);

// The forward transform D(X) and the inverse D^-1(X) of the unwrap pass: the
// fast DCT when the state holds a plan, else the products with the state's
// forward matrices (d_DCT_XL, d_DCT_XR) or inverse matrices (d_IDCT_XL,
// d_IDCT_XR). Same contract for T and Y as transform2d.
void forward_transform(const engine_state& s, const float* X, float* T, float* Y);
void inverse_transform(const engine_state& s, const float* X, float* T, float* Y);

}  // namespace PHASE_BACKEND
