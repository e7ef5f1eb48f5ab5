#include "solve/quality_weights.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "solve/pixel_inputs.h"

namespace {

// Sums of differences and their squares down a column of the window, and
// how many went in; in double, since the deviation of nine equal
// differences must come out as 0.
struct column_moments {
  std::vector<double> sum, squares;
  std::vector<int> count;
  explicit column_moments(int cols) : sum(cols), squares(cols), count(cols) {}
  // Column c of three rows of differences, NaN where left out.
  void set(int c, float a, float b, float d) {
    double s = 0, q = 0;
    int k = 0;
    for (const float v : {a, b, d}) {
      const bool in = !std::isnan(v);
      const double x = in ? v : 0.0;
      s += x, q += x * x, k += in;
    }
    sum[c] = s, squares[c] = q, count[c] = k;
  }
  // The standard deviation over columns a, b, d.
  double deviation(int a, int b, int d) const {
    const int k = count[a] + count[b] + count[d];
    if (k == 0) return 0.0;
    const double inverse = 1.0 / k, mean = (sum[a] + sum[b] + sum[d]) * inverse;
    return std::sqrt(std::max((squares[a] + squares[b] + squares[d]) * inverse - mean * mean, 0.0));
  }
};

}  // namespace

void derive_quality_weights(const float* wrapped, const unsigned char* valid, int rows, int cols, float* weights) {
  const float left_out = std::numeric_limits<float>::quiet_NaN();
  const auto ok = [&](size_t i) { return !valid || valid[i]; };
  // Each pixel's x difference is to its right neighbour and its y difference
  // to the one below, 0 past the last column and row, and left out (NaN)
  // beside an invalid pixel. Three rows are kept, in slots row % 3.
  std::vector<float> dx(3 * static_cast<size_t>(cols)), dy(dx.size());
  const auto make_row = [&](int r) {
    float* x = dx.data() + static_cast<size_t>(r % 3) * cols;
    float* y = dy.data() + static_cast<size_t>(r % 3) * cols;
    const size_t row = static_cast<size_t>(r) * cols;
    for (int c = 0; c < cols; ++c) {
      const size_t i = row + c;
      x[c] = c + 1 == cols ? 0.0f : ok(i) && ok(i + 1) ? wrap_to_pi(wrapped[i + 1] - wrapped[i]) : left_out;
      y[c] = r + 1 == rows ? 0.0f : ok(i) && ok(i + cols) ? wrap_to_pi(wrapped[i + cols] - wrapped[i]) : left_out;
    }
  };
  // The window is clamped at the border: its rows and columns beyond the map
  // repeat the last ones.
  column_moments mx(cols), my(cols);
  make_row(0);
  for (int r = 0; r < rows; ++r) {
    if (r + 1 < rows) make_row(r + 1);
    const size_t above = static_cast<size_t>(std::max(r - 1, 0) % 3) * cols, at = static_cast<size_t>(r % 3) * cols,
                 below = static_cast<size_t>(std::min(r + 1, rows - 1) % 3) * cols;
    for (int c = 0; c < cols; ++c) {
      mx.set(c, dx[above + c], dx[at + c], dx[below + c]);
      my.set(c, dy[above + c], dy[at + c], dy[below + c]);
    }
    float* out = weights + static_cast<size_t>(r) * cols;
    for (int c = 0; c < cols; ++c) {
      const int left = std::max(c - 1, 0), right = std::min(c + 1, cols - 1);
      out[c] = std::exp(-static_cast<float>(mx.deviation(left, c, right) + my.deviation(left, c, right)));
    }
  }
}
