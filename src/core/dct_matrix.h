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

// The eigenvalues 2 - 2 cos(pi k / n), k = 0 .. n-1, of the second
// difference with Neumann borders along an axis of n pixels, which the DCT-II
// diagonalises: computed in double, rounded once to float.
std::vector<float> laplacian_axis_eigenvalues(int n);
