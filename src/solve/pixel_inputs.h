#pragma once
// What a map brings besides its phase: which pixels are valid, quality
// weights, residues; checked the same way for the tool and the Python call.
#include <cstddef>
#include <string>

#include "gpu/status.h"
#include "solve/unwrap_settings.h"

// valid[i] = 1 where wrapped[i] is finite and mask (null: none; one byte a
// pixel) is nonzero. Returns the number of invalid pixels.
size_t mark_valid_pixels(const float* wrapped, const unsigned char* mask, size_t n, unsigned char* valid);

// The largest phase magnitude a map may hold at a valid pixel, in radians:
// 2^20, where float32 still resolves an eighth of a radian. Beyond it a value
// carries no phase worth the name, and the whole turns added to it could not
// be told apart.
const float kLargestPhase = 1048576.0f;

// A bad_input failure, naming `name` and the first such pixel, unless every
// valid pixel (valid null: all) lies within kLargestPhase of 0.
engine_status check_phase_magnitudes(const std::string& name, const float* wrapped, const unsigned char* valid,
                                     int rows, int cols);

// A bad_input failure, naming `name` and the first bad pixel, unless every
// weight is a number in [0, 1] and some edge between two valid pixels (valid
// null: all) weighs more than 0: with none, nothing ties any pixel to
// another, and every unwrapping would be as good as any other.
engine_status check_weights(const std::string& name, const float* weights, const unsigned char* valid, int rows,
                            int cols);

// A bad_input failure, naming `name`, unless a map with these counts can be
// unwrapped by the method: some pixel valid, and for the laplacian method
// none invalid and no weights.
engine_status check_unwrappable(const std::string& name, size_t invalid, size_t pixels, unwrap_method method,
                                bool has_weights);

// The nearest whole number to t, for |t| < 2^22, halves to even as
// nearest_whole gives it: adding and subtracting 1.5 * 2^23 rounds in two
// additions that vectorise, where floor would be a call into libm and
// nearest_whole's select for numbers too large to round keeps a loop
// scalar.
inline float nearest_whole_of_small(float t) {
  const float magic = 12582912.0f;
  return (t + magic) - magic;
}

// d minus the nearest multiple of 2*pi.
inline float wrap_to_pi(float d) {
  const float two_pi = 6.2831855f, inverse_two_pi = 1.0f / 6.2831855f;
  return d - two_pi * nearest_whole_of_small(d * inverse_two_pi);
}

// std::round(q) for doubles, halves away from zero, without its call into
// libm: the nearest whole number by adding and subtracting 2^52 (halves to
// even), then a half rounded down is taken up.
inline double round_half_away(double q) {
  const double aq = q < 0 ? -q : q, big = 4503599627370496.0;
  if (!(aq < big)) return q;  // whole already, or NaN
  double t = (aq + big) - big;
  if (aq - t == 0.5) t += 1.0;
  return q < 0 ? -t : t;
}

// Residues of the wrapped gradients: 2x2 loops of valid pixels whose wrapped
// differences sum to a nonzero multiple of 2*pi.
size_t count_residues_of(const float* wrapped, const unsigned char* valid, int rows, int cols);
