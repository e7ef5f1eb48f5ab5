#pragma once
// The transform context: what every 2-D transform of one shape needs, on one
// back end. It holds the BLAS handle and either a fast DCT plan or the four
// DCT matrices (d_DCT_XL, d_DCT_XR, d_IDCT_XL, d_IDCT_XR).
#include "gpu/device.h"

struct transform_context {
  const backend_ops* ops = nullptr;
  int nrows = 0;
  int ncols = 0;
  backend_blas* blas = nullptr;
  float alpha = 1.0f;
  float beta = 0.0f;
  backend_dct_plan* plan = nullptr;  // when set, transforms use the fast DCT instead of the matrices
  float* d_DCT_XL = nullptr;         // nrows x nrows
  float* d_DCT_XR = nullptr;         // ncols x ncols
  float* d_IDCT_XL = nullptr;
  float* d_IDCT_XR = nullptr;
};

// The four matrices as host arrays, row-major.
struct transform_matrices_view {
  const float* DCT_XL;
  const float* DCT_XR;
  const float* IDCT_XL;
  const float* IDCT_XR;
};

// A context of the shape on the back end, with its BLAS handle and either a
// fast DCT plan (fast) or the orthonormal DCT matrices made for the shape.
engine_status create_transform_context(transform_context* t, const backend_ops& ops, int nrows, int ncols,
                                       bool fast);

// The steps of create_transform_context, for the fixed program's set-up
// order. Each allocation and upload reports its own call site.
void begin_transform_context(transform_context* t, const backend_ops& ops, int nrows, int ncols);
engine_status upload_transform_matrices(transform_context* t, const transform_matrices_view& m);
engine_status create_transform_blas(transform_context* t);
engine_status create_transform_plan(transform_context* t);

// Frees everything the context holds; safe on a partly created one.
void release_transform_context(transform_context* t);

// Y = L * X * R for a row-major nrows x ncols X, an nrows x nrows L and an
// ncols x ncols R, as two GEMMs on the BLAS's column-major view (a row-major
// array read column-major is its transpose, so the products run in reverse
// order). T is nrows x ncols scratch, distinct from X and Y; Y may be X.
engine_status transform2d(const transform_context& t, const float* L, const float* X, const float* R, float* T,
                          float* Y);

// The forward transform D(X) and the inverse D^-1(X): the fast DCT when the
// context holds a plan, else the products with its forward or inverse
// matrices. Same contract for T and Y as transform2d.
engine_status forward_transform(const transform_context& t, const float* X, float* T, float* Y);
engine_status inverse_transform(const transform_context& t, const float* X, float* T, float* Y);
