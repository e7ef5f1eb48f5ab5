#include "solve/quality_weights.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "gpu/host_pages.h"
#include "solve/pixel_inputs.h"

namespace {

// Sums of a difference and its square, and how many went in; in double,
// since the deviation of nine equal differences must come out as 0.
struct moments {
  double sum = 0, squares = 0;
  int count = 0;
  void add(float d) {
    if (std::isnan(d)) return;
    sum += d, squares += static_cast<double>(d) * d, ++count;
  }
  void add(const moments& m) { sum += m.sum, squares += m.squares, count += m.count; }
  double deviation() const {
    if (count == 0) return 0.0;
    const double mean = sum / count;
    return std::sqrt(std::max(squares / count - mean * mean, 0.0));
  }
};

}  // namespace

void derive_quality_weights(const float* wrapped, const unsigned char* valid, int rows, int cols, float* weights) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const float left_out = std::numeric_limits<float>::quiet_NaN();
  const auto ok = [&](size_t i) { return !valid || valid[i]; };
  // Each pixel's x difference is to its right neighbour and its y difference
  // to the one below, 0 past the last column and row, and left out (NaN)
  // beside an invalid pixel.
  host_vector<float> dx(n), dy(n);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      dx[i] = c + 1 == cols ? 0.0f : ok(i) && ok(i + 1) ? wrap_to_pi(wrapped[i + 1] - wrapped[i]) : left_out;
      dy[i] = r + 1 == rows ? 0.0f : ok(i) && ok(i + cols) ? wrap_to_pi(wrapped[i + cols] - wrapped[i]) : left_out;
    }
  // The window's sums: down three rows for each column, then across three columns.
  std::vector<moments> column_x(cols), column_y(cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      column_x[c] = moments(), column_y[c] = moments();
      for (int dr = -1; dr <= 1; ++dr) {
        const size_t i = static_cast<size_t>(std::clamp(r + dr, 0, rows - 1)) * cols + c;
        column_x[c].add(dx[i]), column_y[c].add(dy[i]);
      }
    }
    for (int c = 0; c < cols; ++c) {
      moments wx, wy;
      for (int dc = -1; dc <= 1; ++dc) {
        const int x = std::clamp(c + dc, 0, cols - 1);
        wx.add(column_x[x]), wy.add(column_y[x]);
      }
      weights[static_cast<size_t>(r) * cols + c] = std::exp(-static_cast<float>(wx.deviation() + wy.deviation()));
    }
  }
}
