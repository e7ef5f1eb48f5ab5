// The six kernels on the CPU: the same grid x threads and bounds test as on
// the device, with the rows of the grid shared among OpenMP threads.
#include <algorithm>

#include "gpu/device.h"
#include "gpu/kernel/elementwise.h"
#include "gpu/kernel/ls_stencils.h"

namespace PHASE_BACKEND {

namespace {

// Calls body(x, y, i) for every thread of the launch that lies inside the
// image, i = y*ncols + x. Threads beyond the image do nothing.
template <class Body>
void for_each_thread(launch_dim grid, launch_dim threads, int ncols, int nrows, Body body) {
  // Widened to 64 bits before multiplying, so a large grid times its block size cannot overflow
  // int before the comparison below.
  const long long grid_rows = static_cast<long long>(grid.y) * threads.y;
  const long long grid_cols = static_cast<long long>(grid.x) * threads.x;
  // The launch may cover more than the image or less. With grid.y * threads.y = 112 and nrows =
  // 100 the loop stops at 100; with a product of 96, rows 96 to 99 are left untouched. A negative
  // nrows counts as 0 and gives an empty loop.
  const int y_end = static_cast<int>(std::min<long long>(grid_rows, std::max(nrows, 0)));
  const int x_end = static_cast<int>(std::min<long long>(grid_cols, std::max(ncols, 0)));
#pragma omp parallel for schedule(static)
  // Rows are handed out to the OpenMP threads in no fixed order, so a body may write only its own
  // element i and must not read what another pixel's call writes.
  for (int y = 0; y < y_end; ++y) {
    // The cast comes before the product, so the index of a large image is formed in size_t and not
    // in int.
    const size_t row = static_cast<size_t>(y) * ncols;
    for (int x = 0; x < x_end; ++x) body(x, y, row + x);
  }
}

}  // namespace

void launch_get_sin(launch_dim grid, launch_dim threads, float* d_sin, const float* input, int ncols,
                    int nrows) {
  // The lambda captures by value, which copies the pointers and not the arrays, so every OpenMP
  // thread works on the same buffers.
  for_each_thread(grid, threads, ncols, nrows,
                  [=](int, int, size_t i) { d_sin[i] = get_sin_element(input[i]); });
}

void launch_get_cos(launch_dim grid, launch_dim threads, float* d_cos, const float* input, int ncols,
                    int nrows) {
  for_each_thread(grid, threads, ncols, nrows,
                  [=](int, int, size_t i) { d_cos[i] = get_cos_element(input[i]); });
}

void launch_multiply_normalization_coefficients(launch_dim grid, launch_dim threads, float* input,
                                                int ncols, int nrows) {
  // Works in place: each element is read and written once by the same call. The position goes
  // along with the value because the factor is chosen by x and y.
  for_each_thread(grid, threads, ncols, nrows, [=](int x, int y, size_t i) {
    input[i] = multiply_normalization_element(input[i], x, y);
  });
}

void launch_divide_normalization_coefficients(launch_dim grid, launch_dim threads, float* input,
                                              int ncols, int nrows) {
  for_each_thread(grid, threads, ncols, nrows, [=](int x, int y, size_t i) {
    input[i] = divide_normalization_element(input[i], x, y);
  });
}

void launch_get_b(launch_dim grid, launch_dim threads, float* d_temp, const float* d_cos,
                  const float* d_DCT_result1, const float* d_sin, const float* d_DCT_result2, int ncols,
                  int nrows) {
  // All four inputs are read at the same index i as the output, so no pixel depends on a neighbour
  // and the row order does not matter.
  for_each_thread(grid, threads, ncols, nrows, [=](int, int, size_t i) {
    d_temp[i] = get_b_element(d_cos[i], d_DCT_result1[i], d_sin[i], d_DCT_result2[i]);
  });
}

// d_A is both input and output: it enters holding the wrapped phase and leaves holding the
// unwrapped one, so a caller that still needs the wrapped phase must pass a copy.
void launch_unwrap(launch_dim grid, launch_dim threads, float* d_A, const float* d_phi_accent, int ncols,
                   int nrows) {
  for_each_thread(grid, threads, ncols, nrows,
                  [=](int, int, size_t i) { d_A[i] = unwrap_element(d_A[i], d_phi_accent[i]); });
}

// d_b must not overlap psi. The stencil reads the pixels left, right, above and below, so writing
// in place would mix old and new values and race between rows. Null wx and wy stand for unit
// weights.
void launch_wrapped_divergence(launch_dim grid, launch_dim threads, float* d_b, const float* psi, const float* wx,
                               const float* wy, int ncols, int nrows) {
  for_each_thread(grid, threads, ncols, nrows, [=](int x, int y, size_t i) {
    d_b[i] = wrapped_divergence_element(psi, wx, wy, x, y, ncols, nrows);
  });
}

// As with the divergence, the output must be a different array from p, since the four neighbours
// of p are read after other pixels may have been written.
void launch_weighted_laplacian(launch_dim grid, launch_dim threads, float* d_q, const float* p, const float* wx,
                               const float* wy, int ncols, int nrows) {
  for_each_thread(grid, threads, ncols, nrows, [=](int x, int y, size_t i) {
    d_q[i] = weighted_laplacian_element(p, wx, wy, x, y, ncols, nrows);
  });
}

// Row eigenvalues are indexed by y and need nrows entries, column eigenvalues by x and need ncols.
// The update can run in place because each coefficient depends only on itself.
void launch_divide_by_eigenvalues(launch_dim grid, launch_dim threads, float* coeffs, const float* row_eigenvalues,
                                  const float* col_eigenvalues, int ncols, int nrows) {
  for_each_thread(grid, threads, ncols, nrows, [=](int x, int y, size_t i) {
    coeffs[i] = divide_by_eigenvalue_element(coeffs[i], row_eigenvalues[y], col_eigenvalues[x], x, y);
  });
}

void launch_wrapped_residual(launch_dim grid, launch_dim threads, float* out, const float* psi, const float* phi,
                             int ncols, int nrows) {
  // For example, psi - phi = 7 is 1.11 turns, so one turn is taken off and about 0.717 is stored.
  for_each_thread(grid, threads, ncols, nrows,
                  [=](int, int, size_t i) { out[i] = wrap_angle(psi[i] - phi[i]); });
}

// Entries for edges leaving the image, the last column of wx and the last row of wy, are not
// written and keep their old contents; the stencils test the border before reading them.
void launch_l1_weights(launch_dim grid, launch_dim threads, float* wx, float* wy, const float* base_wx,
                       const float* base_wy, const float* phi, const float* psi, float eps, int ncols, int nrows) {
  for_each_thread(grid, threads, ncols, nrows, [=](int x, int y, size_t i) {
    // Without the test, the last column would take its step to the first pixel of the next row.
    // With base 1 and eps 0.2, a residual of 0.1 gives weight 5 and a residual of 2 gives 0.5; a
    // base of 0 stays 0, so masked edges never come back.
    if (x + 1 < ncols) wx[i] = l1_weight(base_wx[i], phi[i + 1] - phi[i], psi[i + 1] - psi[i], eps);
    if (y + 1 < nrows) wy[i] = l1_weight(base_wy[i], phi[i + ncols] - phi[i], psi[i + ncols] - psi[i], eps);
  });
}

}  // namespace PHASE_BACKEND
