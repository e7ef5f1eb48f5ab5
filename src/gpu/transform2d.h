#pragma once
#include "gpu/device_setup.h"

// Y = L * X * R for a row-major nrows x ncols X, an nrows x nrows L and an
// ncols x ncols R, as two GEMMs on the BLAS's column-major view (a row-major
// array read column-major is its transpose, so the products run in reverse
// order). T is nrows x ncols scratch, distinct from X and Y; Y may be X.
void transform2d(const engine_state& s, const float* L, const float* X, const float* R, float* T, float* Y);
