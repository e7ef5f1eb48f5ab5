// The six kernels on the CPU: the same grid x threads and bounds test as on
// the device, with the rows of the grid shared among OpenMP threads.
#include <algorithm>

#include "gpu/device.h"
#include "gpu/kernel/elementwise.h"

namespace PHASE_BACKEND {

namespace {

// Calls body(x, y, i) for every thread of the launch that lies inside the
// image, i = y*ncols + x. Threads beyond the image do nothing.
template <class Body>
void for_each_thread(launch_dim grid, launch_dim threads, int ncols, int nrows, Body body) {
  const long long grid_rows = static_cast<long long>(grid.y) * threads.y;
  const long long grid_cols = static_cast<long long>(grid.x) * threads.x;
  const int y_end = static_cast<int>(std::min<long long>(grid_rows, std::max(nrows, 0)));
  const int x_end = static_cast<int>(std::min<long long>(grid_cols, std::max(ncols, 0)));
#pragma omp parallel for schedule(static)
  for (int y = 0; y < y_end; ++y) {
    const size_t row = static_cast<size_t>(y) * ncols;
    for (int x = 0; x < x_end; ++x) body(x, y, row + x);
  }
}

}  // namespace

void launch_get_sin(launch_dim grid, launch_dim threads, float* d_sin, const float* input, int ncols,
                    int nrows) {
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
  for_each_thread(grid, threads, ncols, nrows, [=](int, int, size_t i) {
    d_temp[i] = get_b_element(d_cos[i], d_DCT_result1[i], d_sin[i], d_DCT_result2[i]);
  });
}

void launch_unwrap(launch_dim grid, launch_dim threads, float* d_A, const float* d_phi_accent, int ncols,
                   int nrows) {
  for_each_thread(grid, threads, ncols, nrows,
                  [=](int, int, size_t i) { d_A[i] = unwrap_element(d_A[i], d_phi_accent[i]); });
}

}  // namespace PHASE_BACKEND
