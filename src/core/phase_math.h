#pragma once
// The phase arithmetic every layer shares: 2 pi in each precision, the
// roundings to whole numbers, and the one wrap into [-pi, pi] and snap onto
// a fit that they serve. Written once for host and device (HD).
#include <cmath>

#ifdef __CUDACC__
#define HD __host__ __device__
#else
#define HD
#endif

// 2*pi as the program uses it: 6.2831853 rounds to 6.2831855f (0x40C90FDB).
constexpr float kTwoPi = 6.2831853f;
// pi in float: 3.14159265 rounds to 0x40490FDB.
constexpr float kPi = 3.14159265f;
// pi and 2*pi in double, for what is summed or tabled in double.
constexpr double kPiDouble = 3.14159265358979323846;
constexpr double kTwoPiDouble = 6.283185307179586;

// Nearest whole number to q; ties may go either way. Adding and removing
// 2^23 with q's sign rounds in the FPU without a library call: for
// |q| < 2^23 the sum has no fraction bits left; larger floats are whole
// already, and NaN stays NaN. Both sides of the select are plain arithmetic,
// so loops over it vectorise.
HD inline float nearest_whole(float q) {
  const float shift = copysignf(8388608.0f, q);
  const float rounded = (q + shift) - shift;
  return fabsf(q) < 8388608.0f ? rounded : q;
}

// roundf(q): the nearest whole number, halves away from zero, with q's sign
// (-0.3 gives -0). On the host it is plain arithmetic, so that loops over it
// vectorise: |q| to its nearest whole number t, and one up where that took a
// tie down (|q| - t, exact, is then 0.5). NaN and infinities come back as
// they are.
HD inline float round_half_away(float q) {
#ifdef __CUDA_ARCH__
  return roundf(q);
#else
  const float aq = std::fabs(q);
  const float t = nearest_whole(aq);
  return std::copysign(t + (aq - t == 0.5f ? 1.0f : 0.0f), q);
#endif
}

// The nearest whole number to t, for |t| < 2^22, halves to even as
// nearest_whole gives it: adding and subtracting 1.5 * 2^23 rounds in two
// additions that vectorise, where floor would be a call into libm and
// nearest_whole's select for numbers too large to round keeps a loop
// scalar.
HD inline float nearest_whole_of_small(float t) {
  const float magic = 12582912.0f;
  return (t + magic) - magic;
}

// wrap_angle and snap_to_fit with the rounding to whole numbers passed in:
// round(q) must give nearest_whole(q)'s bits (the CPU back end's AVX2 sweeps
// pass the processor's round instruction, cpu_rounding.h).
template <class Round>
HD inline float wrap_angle_by(float d, Round round) {
  return d - kTwoPi * round(d * (1.0f / kTwoPi));
}
template <class Round>
HD inline float snap_to_fit_by(float psi, float fit, Round round) {
  return psi + kTwoPi * round((fit - psi) * (1.0f / kTwoPi));
}
struct nearest_whole_rounding {
  HD float operator()(float q) const { return nearest_whole(q); }
};

// d wrapped into [-pi, pi].
HD inline float wrap_angle(float d) { return wrap_angle_by(d, nearest_whole_rounding()); }

// psi plus the whole turns of 2 pi that bring it nearest to fit.
HD inline float snap_to_fit(float psi, float fit) { return snap_to_fit_by(psi, fit, nearest_whole_rounding()); }

struct small_whole_rounding {
  HD float operator()(float t) const { return nearest_whole_of_small(t); }
};

// d wrapped into [-pi, pi] for |d| below 2^22 turns, in arithmetic that
// vectorises: wrap_angle's bits wherever both apply.
HD inline float wrap_to_pi(float d) { return wrap_angle_by(d, small_whole_rounding()); }

// std::round(q) for doubles, halves away from zero, without its call into
// libm: the nearest whole number by adding and subtracting 2^52 (halves to
// even), then a half rounded down is taken up.
HD inline double round_half_away(double q) {
  const double aq = q < 0 ? -q : q, big = 4503599627370496.0;
  if (!(aq < big)) return q;  // whole already, or NaN
  double t = (aq + big) - big;
  if (aq - t == 0.5) t += 1.0;
  return q < 0 ? -t : t;
}

#ifndef __CUDA_ARCH__
// The phase of a complex sample (an interferogram's), its argument in
// [-pi, pi]; NaN, an invalid pixel, where the amplitude is 0 (a sample with
// no phase, the usual nodata of such products) or a part is not a number.
inline float phase_of_complex(double re, double im) {
  if (!(re != 0.0 || im != 0.0)) return NAN;
  return static_cast<float>(std::atan2(im, re));
}
#endif
