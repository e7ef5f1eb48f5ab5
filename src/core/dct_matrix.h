#pragma once
#include <vector>

// The n x n orthonormal DCT-II matrix C in double precision, row-major, rows
// are frequencies: C[k][j] = s_k cos(pi (2j + 1) k / 2n), s_0 = sqrt(1/n),
// s_k = sqrt(2/n). Its inverse is its transpose.
std::vector<double> dct2_matrix(int n);

// The four matrices of the separable transform, row-major, each rounded once
// from double to float: forward Y = DCT_XL * X * DCT_XR is the orthonormal
// 2-D DCT-II of an nrows x ncols X, inverse X = IDCT_XL * Y * IDCT_XR.
struct transform_matrices {
  std::vector<float> DCT_XL;   // C_nrows,            nrows x nrows
  std::vector<float> DCT_XR;   // C_ncols transposed, ncols x ncols
  std::vector<float> IDCT_XL;  // C_nrows transposed, nrows x nrows
  std::vector<float> IDCT_XR;  // C_ncols,            ncols x ncols
};
transform_matrices make_transform_matrices(int nrows, int ncols);
