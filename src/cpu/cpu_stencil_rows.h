#pragma once
// The three stencils of the weighted least-squares solve, a row at a time, for
// the CPU's element-wise loop. The pixels of the border rows and columns go
// through the element bodies of ls_stencils.h; between them every neighbour
// exists, and these loops compute the same sums in the same order without a
// test, so that the compiler vectorises them. A null weight array weighs 1,
// as in the element bodies, and multiplying by 1 changes no bit.
#include <cstddef>
#include <type_traits>

#include "cpu/cpu_vector_clones.h"
#include "gpu/kernel/elementwise_ops.h"

namespace stencil_rows {

template <bool kWeighted>
inline float weight_at(const float* w, size_t i) {
  return kWeighted ? w[i] : 1.0f;
}

// Calls rows(x, y) with std::true_type or std::false_type for whether the x
// and y weight arrays (p.b, p.c) are given, so that each case has a loop of
// its own.
template <class Rows>
void with_weights(const elementwise_args& p, Rows rows) {
  if (p.b && p.c) return rows(std::true_type(), std::true_type());
  if (p.b) return rows(std::true_type(), std::false_type());
  if (p.c) return rows(std::false_type(), std::true_type());
  rows(std::false_type(), std::false_type());
}

// wrapped_divergence_element over columns 1 .. ncols - 2 of an inner row.
template <bool kWeightedX, bool kWeightedY>
PHASE_VECTOR_CLONES void wrapped_divergence(const elementwise_args& p, size_t row) {
  const float* psi = p.a;
  const float *wx = p.b, *wy = p.c;
  float* out = p.out;
  const size_t n = static_cast<size_t>(p.ncols);
  for (size_t i = row + 1; i < row + n - 1; ++i) {
    float b = 0.0f;
    b -= weight_at<kWeightedX>(wx, i) * wrap_angle(psi[i + 1] - psi[i]);
    b += weight_at<kWeightedX>(wx, i - 1) * wrap_angle(psi[i] - psi[i - 1]);
    b -= weight_at<kWeightedY>(wy, i) * wrap_angle(psi[i + n] - psi[i]);
    b += weight_at<kWeightedY>(wy, i - n) * wrap_angle(psi[i] - psi[i - n]);
    out[i] = b;
  }
}

// weighted_laplacian_element over columns 1 .. ncols - 2 of an inner row.
template <bool kWeightedX, bool kWeightedY>
PHASE_VECTOR_CLONES void weighted_laplacian(const elementwise_args& p, size_t row) {
  const float* v = p.a;
  const float *wx = p.b, *wy = p.c;
  float* out = p.out;
  const size_t n = static_cast<size_t>(p.ncols);
  for (size_t i = row + 1; i < row + n - 1; ++i) {
    const float c = v[i];
    float q = 0.0f;
    q += weight_at<kWeightedX>(wx, i) * (c - v[i + 1]);
    q += weight_at<kWeightedX>(wx, i - 1) * (c - v[i - 1]);
    q += weight_at<kWeightedY>(wy, i) * (c - v[i + n]);
    q += weight_at<kWeightedY>(wy, i - n) * (c - v[i - n]);
    out[i] = q;
  }
}

// ops::l1_weights over columns 1 .. ncols - 2 of a row above the last. The
// arrays do not overlap: said so, the loop needs no run-time checks, of which
// seven arrays need more than the compiler makes, and it vectorises.
PHASE_VECTOR_CLONES inline void l1_weights_run(const float* PHASE_RESTRICT base_x, const float* PHASE_RESTRICT base_y,
                                               const float* PHASE_RESTRICT phi, const float* PHASE_RESTRICT psi,
                                               float* PHASE_RESTRICT wx, float* PHASE_RESTRICT wy, size_t begin,
                                               size_t end, size_t n, float eps) {
  for (size_t i = begin; i < end; ++i) {
    wx[i] = l1_weight(base_x[i], phi[i + 1] - phi[i], psi[i + 1] - psi[i], eps);
    wy[i] = l1_weight(base_y[i], phi[i + n] - phi[i], psi[i + n] - psi[i], eps);
  }
}

inline void l1_weights(const elementwise_args& p, size_t row) {
  const size_t n = static_cast<size_t>(p.ncols);
  l1_weights_run(p.a, p.b, p.c, p.d, p.out, p.out2, row + 1, row + n - 1, n, p.scalar);
}

// Whether row y has the neighbours each stencil's inner loop reads: rows
// above and below for the two sums, the row below for the L1 weights.
template <class Op>
struct inner_row;

template <>
struct inner_row<ops::wrapped_divergence> {
  static bool holds(int y, int nrows) { return y > 0 && y + 1 < nrows; }
  static void run(const elementwise_args& p, size_t row) {
    with_weights(p, [&](auto x, auto y) { wrapped_divergence<decltype(x)::value, decltype(y)::value>(p, row); });
  }
};

template <>
struct inner_row<ops::weighted_laplacian> {
  static bool holds(int y, int nrows) { return y > 0 && y + 1 < nrows; }
  static void run(const elementwise_args& p, size_t row) {
    with_weights(p, [&](auto x, auto y) { weighted_laplacian<decltype(x)::value, decltype(y)::value>(p, row); });
  }
};

template <>
struct inner_row<ops::l1_weights> {
  static bool holds(int y, int nrows) { return y + 1 < nrows; }
  static void run(const elementwise_args& p, size_t row) { l1_weights(p, row); }
};

}  // namespace stencil_rows
