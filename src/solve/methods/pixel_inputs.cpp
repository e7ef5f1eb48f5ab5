/*
 * Screens one frame's phase, weights and coherence before unwrapping, and turns integer weights or
 * coherence into weights in [0, 1]. mark_valid_pixels comes first: the frame loop hands its map to
 * the later checks, or null when it counted no invalid pixel, and its count to check_unwrappable.
 * Coherence passes through check_weights before weights_from_coherence converts it. The checks
 * report the first offence they meet as a bad_input status.
 */
#include "solve/methods/pixel_inputs.h"

#include <cmath>
#include <cstdio>
#include <vector>

size_t mark_valid_pixels(const float* wrapped, const unsigned char* mask, size_t n, unsigned char* valid) {
  size_t invalid = 0;
  for (size_t i = 0; i < n; ++i) {
    valid[i] = std::isfinite(wrapped[i]) && (!mask || mask[i] != 0);
    invalid += !valid[i];
  }
  return invalid;
}

// Works in place: with largest 255, a stored 51 becomes 0.2. largest must not be 0.
void weights_from_integers(float* weights, size_t n, double largest) {
  for (size_t i = 0; i < n; ++i) weights[i] = static_cast<float>(weights[i] / largest);
}

namespace {

// Turns the row-major index back into (row, column): i = 13 with cols = 5 gives (2, 3).
std::string pixel_and_value(size_t i, int cols, float value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return "pixel (" + std::to_string(i / cols) + ", " + std::to_string(i % cols) + ") holds " + text;
}

}  // namespace

engine_status check_phase_magnitudes(const std::string& name, const float* wrapped, const unsigned char* valid,
                                     int rows, int cols) {
  const size_t n = static_cast<size_t>(rows) * cols;
  // One pass for the largest magnitude (it vectorises); the pixel is looked for only when one is too large.
  float largest = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float m = (!valid || valid[i]) ? std::fabs(wrapped[i]) : 0.0f;
    // A NaN loses this comparison and leaves largest unchanged, so valid may be null only where
    // every pixel is finite.
    largest = m > largest ? m : largest;
  }
  if (largest <= kLargestPhase) return {};
  for (size_t i = 0; i < n; ++i)
    if ((!valid || valid[i]) && std::fabs(wrapped[i]) > kLargestPhase)
      return PHASE_FAILURE(failure_kind::bad_input,
                           name + ": " + pixel_and_value(i, cols, wrapped[i]) +
                               ", too large to be a phase in float32 (at most 1048576 rad; wrap the map first)");
  return {};
}

engine_status check_weights(const std::string& name, const float* weights, const unsigned char* valid, int rows,
                            int cols, const char* what) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const std::string values = what;
  // The range test is negated so that NaN, which fails both comparisons, is rejected too; invalid
  // pixels may hold anything.
  for (size_t i = 0; i < n; ++i)
    if ((!valid || valid[i]) && !(weights[i] >= 0.0f && weights[i] <= 1.0f))
      return PHASE_FAILURE(failure_kind::bad_input,
                           name + ": " + values + " must lie in [0, 1]; " + pixel_and_value(i, cols, weights[i]));
  const auto tied = [&](size_t i, size_t j) {
    return (!valid || (valid[i] && valid[j])) && weights[i] > 0.0f && weights[j] > 0.0f;
  };
  size_t valid_pixels = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const size_t i = static_cast<size_t>(y) * cols + x;
      // Looking right and down meets each neighbouring pair once, and the bounds keep a row's end
      // from pairing with the next row's start. One tied pair is enough to pass; whether the whole
      // map is connected is not tested.
      if ((x + 1 < cols && tied(i, i + 1)) || (y + 1 < rows && tied(i, i + cols))) return {};
      valid_pixels += !valid || valid[i];
    }
  if (valid_pixels <= 1) return {};  // nothing to tie
  const std::string one = values == "weights" ? "a weight" : values;
  return PHASE_FAILURE(failure_kind::bad_input,
                       name + ": no two neighbouring valid pixels both have " + one +
                           " above 0, so nothing ties the map together");
}

// With gamma 0.5 and 1 look this gives 0.75 / 0.5 = 1.5; gamma 1 gives 0. The negated test sends
// NaN, as well as zero and below, to infinity.
double coherence_phase_variance(double gamma, double looks) {
  if (!(gamma > 0.0)) return HUGE_VAL;
  const double g2 = gamma * gamma;
  return (1.0 - g2) / (2.0 * looks * g2);
}

void weights_from_coherence(const float* coherence, size_t n, double looks, float* weights) {
  const double v0 = kHalfWeightPhaseSigma * kHalfWeightPhaseSigma;
  for (size_t i = 0; i < n; ++i) {
    const double v = coherence_phase_variance(coherence[i], looks);
    // The weight is 1 at zero variance, one half where v equals v0, and falls towards 0 as v
    // grows.
    weights[i] = std::isinf(v) ? 0.0f : static_cast<float>(v0 / (v0 + v));
  }
}

// has_weights is also true for weights made from coherence, so a coherence map is refused by the
// same methods. The empty case is tested first, so a wholly invalid map gets that message whatever
// the method.
engine_status check_unwrappable(const std::string& name, size_t invalid, size_t pixels, unwrap_method method,
                                bool has_weights) {
  if (invalid == pixels)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": no valid pixel (every pixel is NaN, infinite or masked out)");
  if (invalid > 0 && method == unwrap_method::laplacian)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": " + std::to_string(invalid) +
                                                      " invalid pixels (NaN, infinite or masked out); the laplacian "
                                                      "method cannot leave pixels out, use --method ls or irls");
  if (has_weights && method == unwrap_method::laplacian)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": the laplacian method takes no weights; use ls or irls");
  if (has_weights && method == unwrap_method::quality)
    return PHASE_FAILURE(failure_kind::bad_input,
                         name + ": the quality method takes its quality from the phase, not weights; use ls, irls "
                                "or mcf");
  return {};
}
