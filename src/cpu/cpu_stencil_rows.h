#pragma once
// The three stencils of the weighted least-squares solve, a row at a time, for
// the CPU's element-wise loop. The pixels of the border rows and columns go
// through the element bodies of ls_stencils.h; between them every neighbour
// exists, and these loops compute the same sums in the same order without a
// test, so that the compiler vectorises them. A null weight array weighs 1,
// as in the element bodies, and multiplying by 1 changes no bit.
#include <cstddef>

#include "core/vector_clones.h"
#include "cpu/cpu_rounding.h"
#include "kernels/elementwise_ops.h"

namespace stencil_rows {

template <bool kWeighted>
inline float weight_at(const float* w, size_t i) {
  return kWeighted ? w[i] : 1.0f;
}

// The loops below are written once as templates over which weight arrays
// are given, and built as one plain function for each of the four cases,
// with the template inlined, since Clang cannot clone templates for targets.
#define PHASE_WEIGHTED_CASE(name, x, y)                                                   \
  PHASE_VECTOR_CLONES inline void name##_##x##_##y(const elementwise_args& p, size_t row) { \
    name##_body<x, y>(p, row);                                                            \
  }
#define PHASE_WEIGHTED_CASES(name)                                               \
  PHASE_WEIGHTED_CASE(name, true, true)                                          \
  PHASE_WEIGHTED_CASE(name, true, false)                                         \
  PHASE_WEIGHTED_CASE(name, false, true)                                         \
  PHASE_WEIGHTED_CASE(name, false, false)                                        \
  inline void name(const elementwise_args& p, size_t row, bool wx, bool wy) {    \
    if (wx && wy) return name##_true_true(p, row);                               \
    if (wx) return name##_true_false(p, row);                                    \
    if (wy) return name##_false_true(p, row);                                    \
    name##_false_false(p, row);                                                  \
  }

// wrapped_divergence_element over columns 1 .. ncols - 2 of an inner row.
template <bool kWeightedX, bool kWeightedY>
PHASE_ALWAYS_INLINE void wrapped_divergence_body(const elementwise_args& p, size_t row) {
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
PHASE_WEIGHTED_CASES(wrapped_divergence)

// weighted_laplacian_element over columns 1 .. ncols - 2 of an inner row.
template <bool kWeightedX, bool kWeightedY>
PHASE_ALWAYS_INLINE void weighted_laplacian_body(const elementwise_args& p, size_t row) {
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
PHASE_WEIGHTED_CASES(weighted_laplacian)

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
    wrapped_divergence(p, row, p.b != nullptr, p.c != nullptr);
  }
};

template <>
struct inner_row<ops::weighted_laplacian> {
  static bool holds(int y, int nrows) { return y > 0 && y + 1 < nrows; }
  static void run(const elementwise_args& p, size_t row) {
    weighted_laplacian(p, row, p.b != nullptr, p.c != nullptr);
  }
};

template <>
struct inner_row<ops::l1_weights> {
  static bool holds(int y, int nrows) { return y + 1 < nrows; }
  static void run(const elementwise_args& p, size_t row) { l1_weights(p, row); }
};

}  // namespace stencil_rows
