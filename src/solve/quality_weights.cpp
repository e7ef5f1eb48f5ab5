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

// sqrt(H^2 + V^2 + D1^2 + D2^2): the wrapped second differences of pixel
// (r, c) along the row, the column and both diagonals, each difference
// wrapped on its own; a second difference that would reach beyond the border
// or to an invalid pixel is left out. Large where the phase bends faster
// than the data can show: noise, and fringes too dense to sample.
float second_difference_spread(const float* wrapped, const unsigned char* valid, int rows, int cols, int r, int c) {
  const auto usable = [&](int y, int x) {
    return y >= 0 && y < rows && x >= 0 && x < cols && (!valid || valid[static_cast<size_t>(y) * cols + x]);
  };
  const auto at = [&](int y, int x) { return wrapped[static_cast<size_t>(y) * cols + x]; };
  const float centre = at(r, c);
  float sum = 0.0f;
  const int steps[4][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}};
  for (const auto& step : steps) {
    const int ya = r - step[0], xa = c - step[1], yb = r + step[0], xb = c + step[1];
    if (!usable(ya, xa) || !usable(yb, xb)) continue;
    const float d = wrap_to_pi(at(ya, xa) - centre) - wrap_to_pi(centre - at(yb, xb));
    sum += d * d;
  }
  return std::sqrt(sum);
}

// second_difference_spread for the inner pixels 1 .. cols - 2 of an inner
// row r of a map without invalid pixels, into bend: every neighbour exists,
// so the loop has no tests and vectorises.
void inner_row_spreads(const float* wrapped, int cols, int r, float* bend) {
  const float* up = wrapped + static_cast<size_t>(r - 1) * cols;
  const float* row = up + cols;
  const float* down = row + cols;
  for (int c = 1; c + 1 < cols; ++c) {
    const float centre = row[c];
    const float h = wrap_to_pi(row[c - 1] - centre) - wrap_to_pi(centre - row[c + 1]);
    const float v = wrap_to_pi(up[c] - centre) - wrap_to_pi(centre - down[c]);
    const float d1 = wrap_to_pi(up[c - 1] - centre) - wrap_to_pi(centre - down[c + 1]);
    const float d2 = wrap_to_pi(up[c + 1] - centre) - wrap_to_pi(centre - down[c - 1]);
    bend[c] = std::sqrt(h * h + v * v + d1 * d1 + d2 * d2);
  }
}

// How much the second differences count against the first differences'
// deviation. Measured on the accuracy suite's earthquake maps: with the
// deviation alone one of them came out 99.14 % right; with a fifth of the
// second-difference spread added, the worst of twelve came out 99.76 %, and
// the synthetic surfaces moved by 0.03 % or less either way. A quarter or a
// third cost the smooth surfaces at sigma = 0.9 up to 0.3 %.
const float kSecondDifferenceShare = 0.2f;

// How much of a gradient's cost its disagreement with its neighbours can
// take away (gradient_consistency). Measured on the same suite: with a half,
// the sheared step at sigma = 0.3 and 0.5 came out 99.993 % and 99.991 %
// right instead of 99.986 % and 99.982 %, the tilt at sigma = 0.7 99.956 %
// instead of 99.944 %, and the earthquakes 0.02-0.04 % lower, still above
// 99.77 %; 0.4 and 0.6 did about as well, and 1 cost the surfaces at
// sigma = 0.9 up to 0.2 %.
const float kConsistencyShare = 0.5f;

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
  std::vector<float> spread(cols), bend(cols);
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
    // The second differences: inner pixels of inner rows of a whole map in
    // one loop, every other pixel on its own.
    const bool inner = !valid && r > 0 && r + 1 < rows && cols > 2;
    if (inner) inner_row_spreads(wrapped, cols, r, bend.data());
    for (int c = 0; c < cols; ++c)
      if (!inner || c == 0 || c + 1 == cols)
        bend[c] = ok(static_cast<size_t>(r) * cols + c) ? second_difference_spread(wrapped, valid, rows, cols, r, c)
                                                         : 0.0f;
    float* out = weights + static_cast<size_t>(r) * cols;
    for (int c = 0; c < cols; ++c) out[c] = std::exp(-(spread[c] + kSecondDifferenceShare * bend[c]));
  }
}

float gradient_consistency(float d, float before, float after) {
  const float pi = 3.14159265f;
  const float mean = 0.5f * std::fabs(wrap_to_pi(before - d) + wrap_to_pi(after - d));
  return 1.0f - kConsistencyShare * std::min(mean, pi) / pi;
}
