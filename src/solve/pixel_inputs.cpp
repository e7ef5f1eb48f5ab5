/*
 * Vets a map before it is unwrapped and measures how inconsistent its wrapped differences are. The
 * count of invalid pixels from the marking step is what the check of the method needs, and the
 * bytes it writes have the form the residue count reads. The checks stop at the first problem and
 * return it as a bad_input status; an empty status means the map passed.
 */
#include "solve/pixel_inputs.h"

#include <cmath>
#include <cstdio>

size_t mark_valid_pixels(const float* wrapped, const float* mask, size_t n, unsigned char* valid) {
  size_t invalid = 0;
  for (size_t i = 0; i < n; ++i) {
    valid[i] = std::isfinite(wrapped[i]) && (!mask || mask[i] != 0.0f);
    invalid += !valid[i];
  }
  return invalid;
}

engine_status check_weights(const std::string& name, const float* weights, int rows, int cols) {
  const size_t n = static_cast<size_t>(rows) * cols;
  // The range test is written as a negation so that NaN, for which both comparisons are false, is
  // refused too.
  for (size_t i = 0; i < n; ++i)
    if (!(weights[i] >= 0.0f && weights[i] <= 1.0f)) {
      // %g keeps tiny values readable: -1e-9 would come out of std::to_string as -0.000000, which
      // looks like a permitted weight.
      char value[32];
      snprintf(value, sizeof value, "%g", weights[i]);
      return PHASE_FAILURE(failure_kind::bad_input, name + ": weights must lie in [0, 1]; pixel (" +
                                                        std::to_string(i / cols) + ", " + std::to_string(i % cols) +
                                                        ") holds " + value);
    }
  return {};
}

engine_status check_unwrappable(const std::string& name, size_t invalid, size_t pixels, unwrap_method method,
                                bool has_weights) {
  // A map of no pixels fails here as well, since 0 equals 0.
  if (invalid == pixels)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": no valid pixel (every pixel is NaN, infinite or masked out)");
  if (invalid > 0 && method == unwrap_method::laplacian)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": " + std::to_string(invalid) +
                                                      " invalid pixels (NaN, infinite or masked out); the laplacian "
                                                      "method cannot leave pixels out, use --method ls or irls");
  if (has_weights && method == unwrap_method::laplacian)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": the laplacian method takes no weights; use ls or irls");
  return {};
}

namespace {

float wrap(float d) {
  const float two_pi = 6.2831855f;
  // The result lies in [-pi, pi) up to rounding: 4 gives floor(1.137) = 1 and so 4 - 6.283 =
  // -2.283, while a difference of half a turn goes to the negative end.
  return d - two_pi * std::floor(d / two_pi + 0.5f);
}

}  // namespace

size_t count_residues(const float* wrapped, const unsigned char* valid, int rows, int cols) {
  size_t residues = 0;
  for (int y = 0; y + 1 < rows; ++y) {
    const float* a = wrapped + static_cast<size_t>(y) * cols;
    const float* b = a + cols;
    const unsigned char* va = valid ? valid + static_cast<size_t>(y) * cols : nullptr;
    for (int x = 0; x + 1 < cols; ++x) {
      if (va && !(va[x] && va[x + 1] && va[x + cols] && va[x + cols + 1])) continue;
      // The loop runs along the top, down the right side, then back along the bottom and left,
      // hence the two minus signs. Clockwise corners 0, 1.6, 3.1, -1.6 give 1.6 + 1.5 + 1.583 +
      // 1.6 = 6.283, a residue.
      const float loop = wrap(a[x + 1] - a[x]) + wrap(b[x + 1] - a[x + 1]) - wrap(b[x + 1] - b[x]) - wrap(b[x] - a[x]);
      // The sum is a whole number of turns but for rounding, so half a turn separates 0 from the
      // rest; both signs count alike.
      residues += std::fabs(loop) > 3.14159265f;
    }
  }
  return residues;
}
