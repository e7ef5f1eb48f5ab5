#pragma once
// The CPU back end's fast DCT plan: FFTW's 2-D real FFT pair of one shape, its
// buffers and the per-axis tables of the reorder, twiddle and Poisson steps.
// Shared by the plain transforms (cpu_dct_fftw.cpp) and the fused Poisson
// solves (cpu_poisson_fftw.cpp).
#include <fftw3.h>

#include <vector>

#include "gpu/kernel/dct_fft_steps.h"

struct backend_dct_plan {
  int nrows = 0, ncols = 0;
  float* real = nullptr;              // the reordered image, nrows x ncols
  fftwf_complex* spectrum = nullptr;  // its half spectrum, nrows x (ncols/2 + 1)
  fftwf_plan r2c = nullptr, c2r = nullptr;
  dct_fft_tables rows_axis, cols_axis;  // tables of length nrows and ncols
  // Eigenvalues of the unit-weight Neumann Laplacian along each axis:
  // 2 - 2 cos(pi k / n).
  std::vector<float> row_eigenvalues, col_eigenvalues;
};
