/*
 * Tabulates cosines in double and narrows them to float only in the final copy, so each inverse
 * matrix holds exactly the forward one's rounded values, transposed.
 */
#include "core/dct_matrix.h"

#include <cmath>

#include "core/phase_math.h"

std::vector<double> dct2_matrix(int n) {
  const double pi = kPiDouble;
  std::vector<double> c(static_cast<size_t>(n) * n);
  for (int k = 0; k < n; ++k) {
    // Row 0 takes the smaller scale so that every row has unit length: for n = 2 it is (0.707,
    // 0.707), and without this the transpose would not be the inverse.
    const double s = std::sqrt((k == 0 ? 1.0 : 2.0) / n);
    for (int j = 0; j < n; ++j) c[static_cast<size_t>(k) * n + j] = s * std::cos(pi * (2.0 * j + 1.0) * k / (2.0 * n));
  }
  return c;
}

namespace {

std::vector<float> rounded(const std::vector<double>& m, int n, bool transpose) {
  std::vector<float> out(m.size());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      out[static_cast<size_t>(i) * n + j] =
          static_cast<float>(transpose ? m[static_cast<size_t>(j) * n + i] : m[static_cast<size_t>(i) * n + j]);
  return out;
}

}  // namespace

transform_matrices make_transform_matrices(int nrows, int ncols) {
  const std::vector<double> left = dct2_matrix(nrows);
  const std::vector<double> right = dct2_matrix(ncols);
  transform_matrices t;
  t.DCT_XL = rounded(left, nrows, false);
  t.DCT_XR = rounded(right, ncols, true);
  t.IDCT_XL = rounded(left, nrows, true);
  t.IDCT_XR = rounded(right, ncols, false);
  return t;
}

std::vector<float> laplacian_axis_eigenvalues(int n) {
  const double pi = kPiDouble;
  std::vector<float> e(n);
  // Entry 0 is exactly 0, so a division by these values needs the constant term handled apart; n =
  // 2 gives 0 and 2.
  for (int k = 0; k < n; ++k) e[k] = static_cast<float>(2.0 - 2.0 * std::cos(pi * k / n));
  return e;
}
