/*
 * Checks the DCT matrix builders in two stages: the double matrix from dct2_matrix is held against
 * the cosine sum that defines the transform, and the float matrices are held against that double
 * matrix. The parameterised cases cover sizes from 1 to 640, and a separate 5 by 7 case tells row
 * factors from column factors.
 */
#include "core/dct_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Largest |M * M^T - I| entry of a row-major float matrix, in double.
double orthonormality_error(const std::vector<float>& m, int n) {
  double worst = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double dot = 0;
      for (int k = 0; k < n; ++k) dot += static_cast<double>(m[i * n + k]) * m[j * n + k];
      worst = std::fmax(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

class DctMatrixSizes : public testing::TestWithParam<int> {};

TEST_P(DctMatrixSizes, FloatMatricesAreOrthonormalToFloatPrecision) {
  const int n = GetParam();
  const transform_matrices t = make_transform_matrices(n, n);
  EXPECT_LT(orthonormality_error(t.DCT_XL, n), 2e-6) << n;
  EXPECT_LT(orthonormality_error(t.IDCT_XR, n), 2e-6) << n;
}

TEST_P(DctMatrixSizes, ForwardMatrixIsTheDirectDctSum) {
  const int n = GetParam();
  const std::vector<double> c = dct2_matrix(n);
  // Against the defining sum for one vector, which is also the first basis check.
  std::vector<double> x(n);
  for (int j = 0; j < n; ++j) x[j] = std::sin(0.3 * j) + 0.01 * j;
  const double pi = 3.14159265358979323846;
  for (int k = 0; k < n; ++k) {
    double direct = 0, product = 0;
    for (int j = 0; j < n; ++j) {
      direct += x[j] * std::cos(pi * (j + 0.5) * k / n);
      product += c[k * n + j] * x[j];
    }
    // Scales row k to unit length: for n = 2 the factor is sqrt(1/2) at k = 0 and 1 at k = 1.
    // Without it the sum would not match an orthonormal matrix.
    direct *= std::sqrt((k == 0 ? 1.0 : 2.0) / n);
    EXPECT_NEAR(product, direct, 1e-9 * n) << "n=" << n << " k=" << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DctMatrixSizes, testing::Values(1, 2, 7, 480, 640));

TEST(DctMatrix, FourMatricesAreTheForwardAndInverseFactors) {
  // The sizes differ so that a builder mixing up the row and column factors cannot pass.
  const int r = 5, c = 7;
  const transform_matrices t = make_transform_matrices(r, c);
  const std::vector<double> cr = dct2_matrix(r), cc = dct2_matrix(c);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < r; ++j) {
      EXPECT_EQ(t.DCT_XL[i * r + j], static_cast<float>(cr[i * r + j]));
      EXPECT_EQ(t.IDCT_XL[i * r + j], static_cast<float>(cr[j * r + i]));
    }
  for (int i = 0; i < c; ++i)
    for (int j = 0; j < c; ++j) {
      // Factors applied from the right are transposed the other way round: here the forward one is
      // the transpose and the inverse one the plain matrix.
      EXPECT_EQ(t.DCT_XR[i * c + j], static_cast<float>(cc[j * c + i]));
      EXPECT_EQ(t.IDCT_XR[i * c + j], static_cast<float>(cc[i * c + j]));
    }
}

}  // namespace
