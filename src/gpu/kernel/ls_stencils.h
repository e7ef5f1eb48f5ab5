#pragma once
// Per-element bodies of the least-squares solvers, shared by the CUDA kernels
// and the CPU loops. The image is nrows x ncols, row-major; pixel (x, y) is
// column x of row y.
//
// Edge weights live in two image-shaped arrays: wx[y][x] weighs the edge from
// (x, y) to (x + 1, y), wy[y][x] the edge from (x, y) to (x, y + 1); entries
// for edges beyond the border are never read. A null weight array means
// weight 1 everywhere. The operator is A = D^T W D (D the forward
// differences), positive semi-definite; with unit weights and Neumann borders
// the 2-D DCT diagonalises it with eigenvalues
// (2 - 2 cos(pi y / nrows)) + (2 - 2 cos(pi x / ncols)).
#include "gpu/kernel/elementwise.h"



// Nearest whole number to q; ties may go either way. Adding and removing
// 2^23 with q's sign rounds in the FPU without a library call: for
// |q| < 2^23 the sum has no fraction bits left; larger floats are whole
// already, and NaN stays NaN. Both sides of the select are plain arithmetic,
// so loops over it vectorise.
HD inline float nearest_whole(float q) {
  const float shift = copysignf(8388608.0f, q);
  const float rounded = (q + shift) - shift;
  return fabsf(q) < 8388608.0f ? rounded : q;
}

// d wrapped into [-pi, pi].
HD inline float wrap_angle(float d) { return d - kTwoPi * nearest_whole(d * (1.0f / kTwoPi)); }

// sin and cos of r, |r| <= pi (a little beyond is fine), to about 1e-7, by
// series of r / 2 and the double angle; plain arithmetic, so loops vectorise.
HD inline void sin_cos_of_angle(float r, float* s, float* c) {
  const float h = 0.5f * r, h2 = h * h;
  // Horner forms of the Taylor series, each factor 1 / (n (n + 1)) a constant.
  const float sh = h * (1.0f - h2 * (1.0f / 6) * (1.0f - h2 * (1.0f / 20) * (1.0f - h2 * (1.0f / 42) *
                   (1.0f - h2 * (1.0f / 72) * (1.0f - h2 * (1.0f / 110))))));
  const float ch = 1.0f - h2 * 0.5f * (1.0f - h2 * (1.0f / 12) * (1.0f - h2 * (1.0f / 30) * (1.0f - h2 * (1.0f / 56) *
                   (1.0f - h2 * (1.0f / 90) * (1.0f - h2 * (1.0f / 132))))));
  *s = 2.0f * sh * ch;
  *c = 1.0f - 2.0f * sh * sh;
}

// psi plus the whole turns of 2 pi that bring it nearest to fit.
HD inline float snap_to_fit(float psi, float fit) {
  return psi + kTwoPi * nearest_whole((fit - psi) * (1.0f / kTwoPi));
}

HD inline float edge_weight(const float* w, size_t i) { return w ? w[i] : 1.0f; }

// (D^T W wrap(D psi))(x, y): the right-hand side of the weighted normal
// equations of the wrapped phase differences.
HD inline float wrapped_divergence_element(const float* psi, const float* wx, const float* wy, int x, int y,
                                           int ncols, int nrows) {
  const size_t i = static_cast<size_t>(y) * ncols + x;
  float b = 0.0f;
  if (x + 1 < ncols) b -= edge_weight(wx, i) * wrap_angle(psi[i + 1] - psi[i]);
  if (x > 0) b += edge_weight(wx, i - 1) * wrap_angle(psi[i] - psi[i - 1]);
  if (y + 1 < nrows) b -= edge_weight(wy, i) * wrap_angle(psi[i + ncols] - psi[i]);
  if (y > 0) b += edge_weight(wy, i - ncols) * wrap_angle(psi[i] - psi[i - ncols]);
  return b;
}

// (A p)(x, y) = (D^T W D p)(x, y).
HD inline float weighted_laplacian_element(const float* p, const float* wx, const float* wy, int x, int y,
                                           int ncols, int nrows) {
  const size_t i = static_cast<size_t>(y) * ncols + x;
  const float c = p[i];
  float q = 0.0f;
  if (x + 1 < ncols) q += edge_weight(wx, i) * (c - p[i + 1]);
  if (x > 0) q += edge_weight(wx, i - 1) * (c - p[i - 1]);
  if (y + 1 < nrows) q += edge_weight(wy, i) * (c - p[i + ncols]);
  if (y > 0) q += edge_weight(wy, i - ncols) * (c - p[i - ncols]);
  return q;
}

// DCT coefficient divided by the operator's eigenvalue; the constant
// coefficient, whose eigenvalue is 0, is set to 0 (the solution's mean).
HD inline float divide_by_eigenvalue_element(float v, float row_eigenvalue, float col_eigenvalue, int x, int y) {
  if (x == 0 && y == 0) return 0.0f;
  return v / (row_eigenvalue + col_eigenvalue);
}

// Reweighting towards an L1 fit: the base weight (0 for edges touching an
// invalid pixel) over the edge's residual |D phi - wrap(D psi)|, bounded by eps.
HD inline float l1_weight(float base, float phi_step, float psi_step, float eps) {
  const float r = fabsf(phi_step - wrap_angle(psi_step));
  return base / (r > eps ? r : eps);
}


