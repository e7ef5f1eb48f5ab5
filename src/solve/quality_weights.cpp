#include "solve/quality_weights.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "solve/pixel_inputs.h"

namespace {

// Sums of differences and their squares down each column of the window, and
// how many went in; in double, since the deviation of nine equal
// differences must come out as 0. Plain arrays and selects, so that the
// loops over a row vectorise.
struct column_moments {
  std::vector<double> sum, squares, count;
  explicit column_moments(int cols) : sum(cols), squares(cols), count(cols) {}
  // Column c of three rows of differences a, b, d; NaN where left out.
  void set_row(const float* a, const float* b, const float* d, int cols) {
    double* s = sum.data();
    double* q = squares.data();
    double* k = count.data();
    for (int c = 0; c < cols; ++c) {
      const bool in_a = a[c] == a[c], in_b = b[c] == b[c], in_d = d[c] == d[c];
      const double x = in_a ? a[c] : 0.0, y = in_b ? b[c] : 0.0, z = in_d ? d[c] : 0.0;
      s[c] = x + y + z, q[c] = x * x + y * y + z * z;
      k[c] = static_cast<double>(in_a) + static_cast<double>(in_b) + static_cast<double>(in_d);
    }
  }
  // The standard deviation over columns l, c, r.
  double deviation(int l, int c, int r) const {
    const double k = count[l] + count[c] + count[r];
    const double inverse = 1.0 / (k > 0 ? k : 1.0), mean = (sum[l] + sum[c] + sum[r]) * inverse;
    return std::sqrt(std::max((squares[l] + squares[c] + squares[r]) * inverse - mean * mean, 0.0));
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
  std::vector<float> spread(cols);
  make_row(0);
  for (int r = 0; r < rows; ++r) {
    if (r + 1 < rows) make_row(r + 1);
    const size_t above = static_cast<size_t>(std::max(r - 1, 0) % 3) * cols, at = static_cast<size_t>(r % 3) * cols,
                 below = static_cast<size_t>(std::min(r + 1, rows - 1) % 3) * cols;
    mx.set_row(dx.data() + above, dx.data() + at, dx.data() + below, cols);
    my.set_row(dy.data() + above, dy.data() + at, dy.data() + below, cols);
    spread[0] = static_cast<float>(mx.deviation(0, 0, std::min(1, cols - 1)) + my.deviation(0, 0, std::min(1, cols - 1)));
    for (int c = 1; c + 1 < cols; ++c)
      spread[c] = static_cast<float>(mx.deviation(c - 1, c, c + 1) + my.deviation(c - 1, c, c + 1));
    if (cols > 1) spread[cols - 1] = static_cast<float>(mx.deviation(cols - 2, cols - 1, cols - 1) + my.deviation(cols - 2, cols - 1, cols - 1));
    float* out = weights + static_cast<size_t>(r) * cols;
    for (int c = 0; c < cols; ++c) out[c] = std::exp(-spread[c]);
  }
}
