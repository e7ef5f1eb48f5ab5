#include "solve/gradient_references.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "gpu/kernel/ls_stencils.h"

namespace {

const float kPi = 3.14159265f;

// Sums over the window of each element of one direction's gradient field:
// row sums by a running total, then columns by a running total of rows, in
// double, so that long maps gather no drift. sums[k] holds the window sums
// of values[k]: cosines, sines and presence.
void window_sums(int rows, int cols, int half, const std::vector<float> (&values)[3], std::vector<double> (&sums)[3]) {
  const size_t n = static_cast<size_t>(rows) * cols;
  std::vector<double> along(n);
  std::vector<double> column(cols);
  for (int k = 0; k < 3; ++k) {
    const float* v = values[k].data();
    for (int r = 0; r < rows; ++r) {
      const float* row = v + static_cast<size_t>(r) * cols;
      double* out = along.data() + static_cast<size_t>(r) * cols;
      double total = 0.0;
      for (int c = 0; c < std::min(half, cols); ++c) total += row[c];
      for (int c = 0; c < cols; ++c) {
        if (c + half < cols) total += row[c + half];
        if (c - half - 1 >= 0) total -= row[c - half - 1];
        out[c] = total;
      }
    }
    std::fill(column.begin(), column.end(), 0.0);
    for (int r = 0; r < std::min(half, rows); ++r)
      for (int c = 0; c < cols; ++c) column[c] += along[static_cast<size_t>(r) * cols + c];
    sums[k].resize(n);
    for (int r = 0; r < rows; ++r) {
      if (r + half < rows) {
        const double* in = along.data() + static_cast<size_t>(r + half) * cols;
        for (int c = 0; c < cols; ++c) column[c] += in[c];
      }
      if (r - half - 1 >= 0) {
        const double* in = along.data() + static_cast<size_t>(r - half - 1) * cols;
        for (int c = 0; c < cols; ++c) column[c] -= in[c];
      }
      std::copy(column.begin(), column.end(), sums[k].begin() + static_cast<std::ptrdiff_t>(r) * cols);
    }
  }
}

}  // namespace

float fast_atan2(float y, float x) {
  // atan of t = min / max in [0, 1] by Abramowitz and Stegun's 4.4.49
  // (error 2e-8), then the octant.
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float big = std::max(ax, ay), small = std::min(ax, ay);
  const float t = big > 0.0f ? small / big : 0.0f, t2 = t * t;
  float a = t * (0.9999993329f + t2 * (-0.3332985605f + t2 * (0.1994653599f + t2 * (-0.1390853351f +
            t2 * (0.0964200441f + t2 * (-0.0559098861f + t2 * (0.0218612288f + t2 * -0.0040540580f)))))));
  if (ay > ax) a = 0.5f * kPi - a;
  if (x < 0.0f) a = kPi - a;
  return y < 0.0f ? -a : a;
}

void reference_gradients(int rows, int cols, const unsigned char* present, float* gradients, float* lean) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const float fade = 1.0f / (kPi - kFullLeanBelow);
  for (int field = 0; field < 2; ++field) {
    float* d = gradients + field * n;
    const unsigned char* here = present + field * n;
    float* tilt = lean + field * n;
    // Each present gradient as a unit vector; the rest as nothing.
    std::vector<float> values[3] = {std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    for (size_t i = 0; i < n; ++i) {
      float s, c;
      sin_cos_of_angle(d[i], &s, &c);
      const float on = here[i] ? 1.0f : 0.0f;
      values[0][i] = on * c, values[1][i] = on * s, values[2][i] = on;
    }
    std::vector<double> sums[3];
    window_sums(rows, cols, kReferenceHalfWidth, values, sums);
    for (size_t i = 0; i < n; ++i) {
      tilt[i] = 0.0f;
      const float c = static_cast<float>(sums[0][i]), s = static_cast<float>(sums[1][i]);
      if (!here[i] || !(std::fabs(c) + std::fabs(s) > 0.0f)) continue;
      // How far the window's gradients agree: the length of their mean.
      const float coherence = std::sqrt(c * c + s * s) / static_cast<float>(sums[2][i]);
      if (coherence < kLeastCoherence) continue;
      float strength = std::min((coherence - kLeastCoherence) * (1.0f / kLeastCoherence), 1.0f);
      const float m = fast_atan2(s, c), deviation = wrap_angle(d[i] - m);
      d[i] = m + deviation;
      strength *= std::clamp((kPi - std::fabs(m)) * fade, 0.0f, 1.0f);
      tilt[i] = std::clamp(strength * deviation * (1.0f / kPi), -1.0f, 1.0f);
    }
  }
}
