#include "solve/flow/gradient_references.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/phase_math.h"
#include "core/side_by_side.h"
#include "core/vector_clones.h"
#include "kernels/ls_stencils.h"
#include "solve/flow/band_margins.h"

namespace {

// From this many rows a band, each field is referenced in kReferenceBands
// bands of rows side by side.
const int kReferenceBands = 4;
const int kReferenceBandRowsFrom = 64;

// atan of t = min / max in [0, 1] by Abramowitz and Stegun's 4.4.49
// (error 2e-8), then the octant, all by selects, so that loops vectorise.
inline float arc_tangent(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float big = std::max(ax, ay), small = std::min(ax, ay);
  const float t = small / std::max(big, 1e-30f), t2 = t * t;
  float a = t * (0.9999993329f + t2 * (-0.3332985605f + t2 * (0.1994653599f + t2 * (-0.1390853351f +
            t2 * (0.0964200441f + t2 * (-0.0559098861f + t2 * (0.0218612288f + t2 * -0.0040540580f)))))));
  a = ay > ax ? 0.5f * kPi - a : a;
  a = x < 0.0f ? kPi - a : a;
  return y < 0.0f ? -a : a;
}

// Running sums of three rows over the window's width, side by side, so
// that their chains of additions overlap.
void row_window_sums(const float* const (&in)[3], int cols, int half, float* const (&out)[3]) {
  float total[3] = {0.0f, 0.0f, 0.0f};
  for (int c = 0; c < std::min(half, cols); ++c)
    for (int k = 0; k < 3; ++k) total[k] += in[k][c];
  for (int c = 0; c < cols; ++c) {
    if (c + half < cols)
      for (int k = 0; k < 3; ++k) total[k] += in[k][c + half];
    if (c - half - 1 >= 0)
      for (int k = 0; k < 3; ++k) total[k] -= in[k][c - half - 1];
    for (int k = 0; k < 3; ++k) out[k][c] = total[k];
  }
}

// The references of rows [begin, end) of one direction's field d (rows x
// cols, present marking the gradients between valid pixels), and their
// skews. The rows' windows reach half a window beyond them, into rows that
// another band may be moving: those are read from `before`, the field's
// rows [begin - half, begin) as they came in, and `after`, its rows [end,
// end + half) (either null where the band starts or ends the field).
PHASE_VECTOR_CLONES void reference_rows(int rows, int cols, const unsigned char* present, float* d, float* skew,
                                        int begin, int end, const float* before, const float* after) {
  const int half = kReferenceHalfWidth;
  // Each present gradient as a unit vector, and a count of 1, summed along
  // its row over the window's width; the rows of the window are held in a
  // ring of 2 half + 2, which is all the sums down the columns need (a map's
  // worth of them would cost more to fault in than to compute).
  const int ring = 2 * half + 2;
  std::vector<float> along(static_cast<size_t>(3) * ring * cols);
  const auto row_sums = [&](int r, int k) { return along.data() + (static_cast<size_t>(r % ring) * 3 + k) * cols; };
  std::vector<float> unit_c(cols), unit_s(cols), unit_k(cols);
  const auto sum_row = [&](int r) {
    const size_t row = static_cast<size_t>(r) * cols;
    const float* const in = r < begin ? before + static_cast<size_t>(r - (begin - half)) * cols
                            : r >= end ? after + static_cast<size_t>(r - end) * cols
                                       : d + row;
    for (int x = 0; x < cols; ++x) {
      float sine, cosine;
      sin_cos_of_angle(in[x], &sine, &cosine);
      const float on = present[row + x] ? 1.0f : 0.0f;
      unit_c[x] = on * cosine, unit_s[x] = on * sine, unit_k[x] = on;
    }
    row_window_sums({unit_c.data(), unit_s.data(), unit_k.data()}, cols, half,
                    {row_sums(r, 0), row_sums(r, 1), row_sums(r, 2)});
  };
  // Then down the columns, a running sum of rows in double, so that tall
  // maps gather no drift; each row of references is made as its window is
  // complete.
  std::vector<double> sum_c(cols, 0.0), sum_s(cols, 0.0), sum_k(cols, 0.0);
  const auto add_row = [&](int r, double sign) {
    const float *c = row_sums(r, 0), *s = row_sums(r, 1), *k = row_sums(r, 2);
    for (int x = 0; x < cols; ++x) sum_c[x] += sign * c[x], sum_s[x] += sign * s[x], sum_k[x] += sign * k[x];
  };
  const int first = std::max(0, begin - half);
  for (int r = first; r < std::min(begin + half, rows); ++r) sum_row(r), add_row(r, 1.0);
  const float fade = 1.0f / (kPi - kFullSkewBelow);
  for (int r = begin; r < end; ++r) {
    // Row r - half - 1 leaves the window as row r + half enters it.
    if (r - half - 1 >= first) add_row(r - half - 1, -1.0);
    if (r + half < rows) sum_row(r + half), add_row(r + half, 1.0);
    const size_t row = static_cast<size_t>(r) * cols;
    float* dr = d + row;
    float* sr = skew + row;
    const unsigned char* pr = present + row;
    for (int x = 0; x < cols; ++x) {
      const float c = static_cast<float>(sum_c[x]), s = static_cast<float>(sum_s[x]);
      const float count = static_cast<float>(sum_k[x]);
      // How far the window's gradients agree: the length of their mean.
      const float coherence = std::sqrt(c * c + s * s) / std::max(count, 1.0f);
      // Every value is loaded and stored whatever the selects pick, so that the loop vectorises.
      const float old = dr[x], m = arc_tangent(s, c), deviation = wrap_angle(old - m);
      // (min and max, where clamp's references would keep the loop from vectorising)
      const float strength = std::min((coherence - kLeastCoherence) * (1.0f / kLeastCoherence), 1.0f) *
                             std::min(std::max((kPi - std::fabs(m)) * fade, 0.0f), 1.0f);
      const bool referenced = (pr[x] != 0) & (coherence >= kLeastCoherence);
      const float tilt = std::min(std::max(strength * deviation * (1.0f / kPi), -1.0f), 1.0f);
      dr[x] = referenced ? m + deviation : old;
      sr[x] = referenced ? tilt : 0.0f;
    }
  }
}

}  // namespace

float fast_atan2(float y, float x) { return arc_tangent(y, x); }

void reference_gradients(int rows, int cols, const unsigned char* present, float* gradients, float* skew,
                         int threads) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const int half = kReferenceHalfWidth;
  // Each field in bands of rows, as many whatever the threads, so that the
  // references are the same with any.
  const int bands = rows >= kReferenceBands * kReferenceBandRowsFrom ? kReferenceBands : 1;
  const auto band_begin = [&](int b) { return rows * b / bands; };
  std::vector<int> edges;
  for (int b = 1; b < bands; ++b) edges.push_back(band_begin(b));
  const band_margins margins[2] = {band_margins(gradients, cols, half, edges),
                                   band_margins(gradients + n, cols, half, edges)};
  run_parts_side_by_side(threads, 2 * bands, [&](int part) {
    const int field = part / bands, b = part % bands;
    reference_rows(rows, cols, present + field * n, gradients + field * n, skew + field * n, band_begin(b),
                   band_begin(b + 1), margins[field].before(b), margins[field].after(b));
  });
}
