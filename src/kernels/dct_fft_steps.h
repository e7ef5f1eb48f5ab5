#pragma once
// The steps that turn a real FFT of length n into an orthonormal DCT-II and
// its inverse (Makhoul's method), one element at a time, for the GPU's fast
// transform. The twiddles and scales come from tables computed in double and
// rounded once to float.
//
// Forward, per row of length n: v[m] = x[makhoul_source(m, n)], V = FFT(v),
// Y[k] = dct2_from_spectrum(V[k]), where V[k] for k > n/2 is conj(V[n - k]).
// Inverse: V[k] = dct3_to_spectrum(Y[k], Y[n - k]) for k <= n/2, v = the real
// inverse FFT of V (unnormalised), x[makhoul_source(m, n)] = v[m].
#include <cmath>
#include <vector>

#include "gpu/kernel/elementwise.h"

// Position in x of element m of the even-odd reordered sequence.
HD inline int makhoul_source(int m, int n) { return m < (n + 1) / 2 ? 2 * m : 2 * (n - 1 - m) + 1; }

// Per-axis tables, index k = 0 .. n-1.
struct dct_fft_tables {
  std::vector<float> cos_k, sin_k;  // cos and sin of pi k / 2n
  std::vector<float> scale;         // s_k: sqrt(1/n) at k = 0, sqrt(2/n) elsewhere
  std::vector<float> inverse_scale; // 1 / (n s_k), folding the inverse FFT's 1/n in
};

inline dct_fft_tables make_dct_fft_tables(int n) {
  const double pi = kPiDouble;
  dct_fft_tables t;
  for (int k = 0; k < n; ++k) {
    const double s = std::sqrt((k == 0 ? 1.0 : 2.0) / n);
    t.cos_k.push_back(static_cast<float>(std::cos(pi * k / (2.0 * n))));
    t.sin_k.push_back(static_cast<float>(std::sin(pi * k / (2.0 * n))));
    t.scale.push_back(static_cast<float>(s));
    t.inverse_scale.push_back(static_cast<float>(1.0 / (n * s)));
  }
  return t;
}

// Orthonormal DCT-II coefficient k from spectrum value V[k] = re + i im:
// s_k Re(exp(-i pi k / 2n) V[k]).
HD inline float dct2_from_spectrum(float re, float im, float cos_k, float sin_k, float scale_k) {
  return scale_k * (cos_k * re + sin_k * im);
}

// Spectrum value V[k], k <= n/2, from the orthonormal coefficients Y[k] and
// Y[n - k] (0 when k = 0): exp(i pi k / 2n) (C[k] - i C[n - k]) / n with
// C = Y / s the unnormalised coefficients.
HD inline void dct3_to_spectrum(float y_k, float y_n_minus_k, float cos_k, float sin_k, float inv_scale_k,
                                float inv_scale_n_minus_k, float* re, float* im) {
  const float a = y_k * inv_scale_k, b = y_n_minus_k * inv_scale_n_minus_k;
  *re = cos_k * a + sin_k * b;
  *im = sin_k * a - cos_k * b;
}
