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
#include "core/phase_math.h"
#include "gpu/kernel/elementwise.h"

// sin and cos of r, |r| <= pi (a little beyond is fine), within 1e-6: sin
// and cos of h = r / 2 by polynomials in h^2 fitted over |h| <= 1.6 (errors
// of 4e-9 and 6e-8 in exact arithmetic; float rounding and the double angle
// bring them to 3e-7 and 8e-7). Plain arithmetic, so loops vectorise: 23
// operations, where Taylor series to the same error took 41.
HD inline void sin_cos_of_angle(float r, float* s, float* c) {
  const float h = 0.5f * r, h2 = h * h;
  // twice sin h, and cos h
  const float sh2 = h * (1.99999994f + h2 * (-0.333332893f + h2 * (0.0166656999f + h2 * (-3.95957456e-4f +
                    h2 * 5.16893697e-6f))));
  const float ch = 0.999999944f + h2 * (-0.499998905f + h2 * (0.0416632307f + h2 * (-1.38510737e-3f +
                   h2 * 2.30940901e-5f)));
  *s = sh2 * ch;
  *c = 1.0f - 0.5f * (sh2 * sh2);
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
