#pragma once
// Per-element bodies of the six kernels, written once and called from the
// CUDA kernels and from the CPU loops. All arithmetic is single precision.
#include <cmath>

#include "core/phase_math.h"

// Full-range approximate division a / b, at most 2 ulp from the exact
// quotient. On the device this is div.full.f32; on the host a * (1/b), with
// both operands scaled by 0.25 when |b| exceeds 2^126 so that 1/b stays normal.
HD inline float approx_div(float a, float b) {
#ifdef __CUDA_ARCH__
  float q;
  asm("div.full.f32 %0, %1, %2;" : "=f"(q) : "f"(a), "f"(b));
  return q;
#else
  if (std::fabs(b) > 0x1p126f) {
    a *= 0.25f;
    b *= 0.25f;
  }
  return a * (1.0f / b);
#endif
}

// A product rounded on its own, never fused with a following add.
HD inline float mul_rn(float a, float b) {
#ifdef __CUDA_ARCH__
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}

// Weight x*x + y*y of coefficient (x, y), rounded to the nearest float. The
// sum is exact in double for every index (below 2^53), so one rounding to
// float gives the same value as an exact integer sum rounded once, and large
// images of the general tool cannot overflow an integer.
HD inline float normalization_weight(int x, int y) {
  return static_cast<float>(static_cast<double>(x) * x + static_cast<double>(y) * y);
}

HD inline float get_sin_element(float v) { return sinf(v); }
HD inline float get_cos_element(float v) { return cosf(v); }

// Coefficient times its weight; coefficient (0, 0) always leaves as 1.0.
HD inline float multiply_normalization_element(float v, int x, int y) {
  v = mul_rn(normalization_weight(x, y), v);
  if (x == 0 && y == 0) v = 1.0f;
  return v;
}

// Coefficient divided by its weight; coefficient (0, 0), whose weight is 0, is set to 1.0.
HD inline float divide_normalization_element(float v, int x, int y) {
  if (x == 0 && y == 0) return 1.0f;
  return approx_div(v, normalization_weight(x, y));
}

// Right-hand side: cosine term minus sine term, each product rounded on its own.
HD inline float get_b_element(float cos_v, float r1, float sin_v, float r2) {
  return mul_rn(cos_v, r1) - mul_rn(sin_v, r2);
}

// Adds to the wrapped value a the multiple of 2*pi nearest to (estimate - a):
// k = round((phi - a) / 2pi) with halves away from zero, then k*2pi + a as one
// fused multiply-add.
HD inline float unwrap_element(float a, float phi) {
  const float k = round_half_away(approx_div(phi - a, kTwoPi));
  return fmaf(k, kTwoPi, a);
}
