/*
 * Divides a map into regions of joined pixels and does the work that must be kept apart for each
 * region. The labelling comes first, since the other functions read its labels and count. When
 * asked to integrate, it also finds the whole turns that unwrap psi along the search tree, and the
 * divergence step needs those to gather what the tree leaves unexplained at the other edges.
 * Alignment and mean removal settle the constant of each region, which differences between pixels
 * cannot fix. A label of -1 marks a pixel in no region.
 */
#include "solve/pixel_regions.h"

#include <cmath>

#include "gpu/kernel/ls_stencils.h"

namespace {

// The whole turns that wrap_angle takes off the difference d.
inline int32_t turns_wrapped_off(float d) { return static_cast<int32_t>(nearest_whole(d * (1.0f / kTwoPi))); }

}  // namespace

void find_pixel_regions(const float* psi, const unsigned char* valid, const float* wx, const float* wy, int rows,
                        int cols, bool integrate, pixel_regions* regions) {
  const size_t n = static_cast<size_t>(rows) * cols;
  // During the search -1 also means not yet reached, so one array serves as the visited marks and
  // the result.
  regions->label.assign(n, -1);
  regions->count = 0;
  if (integrate) regions->turns.assign(n, 0);
  else regions->turns.clear();
  // An edge is stored at its left or upper pixel. Where weights are given they alone decide,
  // without a look at valid, so edges beside invalid pixels must carry weight 0.
  const auto joined_x = [&](size_t i) { return wx ? wx[i] > 0.0f : (!valid || (valid[i] && valid[i + 1])); };
  const auto joined_y = [&](size_t i) {
    return wy ? wy[i] > 0.0f : (!valid || (valid[i] && valid[i + static_cast<size_t>(cols)]));
  };
  // A pixel is labelled before it is queued and so enters at most once, which makes n entries
  // enough. Pixel indices must fit in int32_t.
  std::vector<int32_t> queue(n);
  int32_t* const label = regions->label.data();
  int32_t* const turns = integrate ? regions->turns.data() : nullptr;
  // Seeds are taken in scan order, so regions are numbered by their first pixel, and a valid pixel
  // with no joined neighbour becomes a region of its own.
  for (size_t seed = 0; seed < n; ++seed) {
    if (label[seed] >= 0 || (valid && !valid[seed])) continue;
    const int32_t region = regions->count++;
    label[seed] = region;
    size_t head = 0, tail = 0;
    queue[tail++] = static_cast<int32_t>(seed);
    while (head < tail) {
      const size_t i = static_cast<size_t>(queue[head++]);
      const int x = static_cast<int>(i % cols), y = static_cast<int>(i / cols);
      // The four neighbours, each with the edge that joins it.
      const auto reach = [&](size_t j, bool joined, size_t from, size_t to) {
        if (!joined || label[j] >= 0) return;
        // The turns follow from the edge's direction. Stepping right from 3 to -3, the difference
        // -6 wraps off -1 turn, so the new pixel gets one turn more and stands at 3.283. Stepping
        // back along the same edge takes that turn off again.
        label[j] = region;
        // psi[to] + 2 pi K[to] = psi[from] + 2 pi K[from] + wrap(psi[to] - psi[from])
        if (turns) turns[j] = turns[i] + (j == to ? -1 : 1) * turns_wrapped_off(psi[to] - psi[from]);
        queue[tail++] = static_cast<int32_t>(j);
      };
      if (x + 1 < cols) reach(i + 1, joined_x(i), i, i + 1);
      if (x > 0) reach(i - 1, joined_x(i - 1), i - 1, i);
      if (y + 1 < rows) reach(i + cols, joined_y(i), i, i + cols);
      if (y > 0) reach(i - cols, joined_y(i - cols), i - cols, i);
    }
  }
}

void tree_residual_divergence(const float* psi, const pixel_regions& regions, const float* wx, const float* wy,
                              int rows, int cols, float* rhs) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const int32_t* const label = regions.label.data();
  const int32_t* const turns = regions.turns.data();
  for (size_t i = 0; i < n; ++i) rhs[i] = 0.0f;
  // r = wrap(psi[j] - psi[i]) - (psi[j] + 2 pi K[j] - psi[i] - 2 pi K[i]), whole turns.
  const auto edge = [&](size_t i, size_t j, float w) {
    if (w == 0.0f || label[i] < 0 || label[i] != label[j]) return;
    // This is 0 on the edges the search went along, so only edges that close a loop can
    // contribute. With psi[j] - psi[i] = 0.5, turns[j] = 1 and turns[i] = 0 it is -1. Counting in
    // integers keeps rounding noise out of rhs.
    const int32_t m = -(turns_wrapped_off(psi[j] - psi[i]) + turns[j] - turns[i]);
    if (m == 0) return;
    const float r = w * (kTwoPi * static_cast<float>(m));
    // Equal and opposite amounts go to the two ends, so rhs sums to 0 over a region up to
    // rounding, as a least-squares system blind to constants requires.
    rhs[i] -= r;
    rhs[j] += r;
  };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const size_t i = static_cast<size_t>(y) * cols + x;
      if (x + 1 < cols) edge(i, i + 1, wx ? wx[i] : 1.0f);
      if (y + 1 < rows) edge(i, i + cols, wy ? wy[i] : 1.0f);
    }
}

void align_regions(const float* psi, const pixel_regions& regions, const double* base, float* phi, size_t n) {
  const int32_t* const label = regions.label.data();
  std::vector<double> sum(regions.count, 0.0), count(regions.count, 0.0), sin_sum(regions.count, 0.0),
      cos_sum(regions.count, 0.0);
  const auto value = [&](size_t i) { return static_cast<double>(phi[i]) + (base ? base[i] : 0.0); };
  for (size_t i = 0; i < n; ++i)
    if (label[i] >= 0) sum[label[i]] += value(i), count[label[i]] += 1.0;
  // No count is 0, because a region holds at least its seed.
  for (int r = 0; r < regions.count; ++r) sum[r] /= count[r];
  // wrap(psi - (phi - mean)): in double where the tree integral is added
  // (its values may run to 10^6 rad), else in float as the snap takes it.
  const double two_pi = 2.0 * 3.14159265358979323846;
  std::vector<float> mean(sum.begin(), sum.end());
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = label[i];
    if (r < 0) continue;
    float a = 0.0f;
    if (base) {
      const double d = psi[i] - (value(i) - sum[r]);
      a = static_cast<float>(d - two_pi * std::nearbyint(d / two_pi));
    } else {
      a = wrap_angle(psi[i] - (phi[i] - mean[r]));
    }
    float s = 0.0f, c = 0.0f;
    sin_cos_of_angle(a, &s, &c);
    // Unit vectors are added instead of angles because angles jump at half a turn: 3.1 and -3.1
    // should average to about pi, not 0.
    sin_sum[r] += s, cos_sum[r] += c;
  }
  // Each region's constant: its mean out, its circular mean in.
  for (int r = 0; r < regions.count; ++r)
    sum[r] -= std::fabs(sin_sum[r]) + std::fabs(cos_sum[r]) > 0.0 ? std::atan2(sin_sum[r], cos_sum[r]) : 0.0;
  // sum now holds the mean less the circular mean: with 10 and 0.5 it is 9.5, and a value of 12
  // becomes 2.5. Where base is given it is already included in phi afterwards.
  for (size_t i = 0; i < n; ++i) phi[i] = label[i] >= 0 ? static_cast<float>(value(i) - sum[label[i]]) : 0.0f;
}

void remove_region_means(const pixel_regions& regions, float* v, size_t n) {
  const int32_t* const label = regions.label.data();
  std::vector<double> sum(regions.count, 0.0), count(regions.count, 0.0);
  for (size_t i = 0; i < n; ++i)
    if (label[i] >= 0) sum[label[i]] += v[i], count[label[i]] += 1.0;
  // The means are taken in double, so that large regions do not lose small values in the running
  // sum.
  for (int r = 0; r < regions.count; ++r) sum[r] /= count[r];
  for (size_t i = 0; i < n; ++i) v[i] = label[i] >= 0 ? static_cast<float>(v[i] - sum[label[i]]) : 0.0f;
}
