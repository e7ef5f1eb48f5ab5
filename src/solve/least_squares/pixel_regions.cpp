#include "solve/least_squares/pixel_regions.h"

#include <algorithm>
#include <cmath>

#include "core/phase_math.h"
#include "kernels/ls_stencils.h"

namespace {

// The whole turns that wrap_angle takes off the difference d.
inline int32_t turns_wrapped_off(float d) { return static_cast<int32_t>(nearest_whole(d * (1.0f / kTwoPi))); }

// The regions of valid neighbours alone, without a tree: runs of valid
// pixels along each row, joined to the runs they touch in the row above by
// a union-find, then numbered in row order of their first pixel.
void label_runs(const unsigned char* valid, int rows, int cols, pixel_regions* regions) {
  const size_t n = static_cast<size_t>(rows) * cols;
  struct run {
    int begin, end;  // columns
    int32_t parent;
  };
  std::vector<run> runs;
  std::vector<size_t> row_start(static_cast<size_t>(rows) + 1, 0);
  const auto root = [&](int32_t k) {
    while (runs[k].parent != k) k = runs[k].parent = runs[runs[k].parent].parent;
    return k;
  };
  for (int y = 0; y < rows; ++y) {
    row_start[y] = runs.size();
    const unsigned char* v = valid ? valid + static_cast<size_t>(y) * cols : nullptr;
    for (int x = 0; x < cols;) {
      if (v && !v[x]) {
        ++x;
        continue;
      }
      const int begin = x;
      while (x < cols && (!v || v[x])) ++x;
      runs.push_back({begin, x, static_cast<int32_t>(runs.size())});
    }
    if (y == 0) continue;
    // Each pair of runs in touch, walking both rows' runs in order.
    for (size_t a = row_start[y - 1], b = row_start[y]; a < row_start[y] && b < runs.size();) {
      if (runs[a].begin < runs[b].end && runs[b].begin < runs[a].end) {
        const int32_t ra = root(static_cast<int32_t>(a)), rb = root(static_cast<int32_t>(b));
        if (ra != rb) runs[std::max(ra, rb)].parent = std::min(ra, rb);
      }
      if (runs[a].end < runs[b].end)
        ++a;
      else
        ++b;
    }
  }
  row_start[rows] = runs.size();
  regions->label.assign(n, -1);
  std::vector<int32_t> number(runs.size(), -1);
  for (int y = 0; y < rows; ++y)
    for (size_t k = row_start[y]; k < row_start[y + 1]; ++k) {
      const int32_t r = root(static_cast<int32_t>(k));
      if (number[r] < 0) number[r] = regions->count++;
      int32_t* out = regions->label.data() + static_cast<size_t>(y) * cols;
      for (int x = runs[k].begin; x < runs[k].end; ++x) out[x] = number[r];
    }
}

}  // namespace

void find_pixel_regions(const float* psi, const unsigned char* valid, int rows, int cols, bool integrate,
                        pixel_regions* regions) {
  const size_t n = static_cast<size_t>(rows) * cols;
  regions->count = 0;
  regions->turns.clear();
  if (!integrate) return label_runs(valid, rows, cols, regions);
  regions->label.assign(n, -1);
  regions->turns.assign(n, 0);
  const auto joined_x = [&](size_t i) { return !valid || (valid[i] && valid[i + 1]); };
  const auto joined_y = [&](size_t i) { return !valid || (valid[i] && valid[i + static_cast<size_t>(cols)]); };
  std::vector<int32_t> queue(n);
  int32_t* const label = regions->label.data();
  int32_t* const turns = regions->turns.data();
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
        label[j] = region;
        // psi[to] + 2 pi K[to] = psi[from] + 2 pi K[from] + wrap(psi[to] - psi[from])
        turns[j] = turns[i] + (j == to ? -1 : 1) * turns_wrapped_off(psi[to] - psi[from]);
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
    const int32_t m = -(turns_wrapped_off(psi[j] - psi[i]) + turns[j] - turns[i]);
    if (m == 0) return;
    const float r = w * (kTwoPi * static_cast<float>(m));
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

namespace {

// Adds f(i) of each pixel into total[label[i]], keeping the running sum of
// a run of one label in a local, so that long runs do not wait on memory.
template <class F>
void sum_by_region(const int32_t* label, size_t n, std::vector<double>* total, F f) {
  int32_t current = -1;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = label[i];
    if (r != current) {
      if (current >= 0) (*total)[current] += sum;
      current = r, sum = 0.0;
    }
    if (r >= 0) sum += f(i);
  }
  if (current >= 0) (*total)[current] += sum;
}

}  // namespace

void align_regions(const float* psi, const pixel_regions& regions, bool add_tree_integral, float* phi, size_t n) {
  const int32_t* const label = regions.label.data();
  const int count = regions.count;
  std::vector<double> mean(count, 0.0), pixels(count, 0.0), sin_sum(count, 0.0), cos_sum(count, 0.0);
  // phi, plus the tree integral psi + 2 pi K where it is to be added.
  const int32_t* const turns = regions.turns.data();
  const auto value = [&](size_t i) {
    return static_cast<double>(phi[i]) +
           (add_tree_integral ? psi[i] + static_cast<double>(kTwoPi) * turns[i] : 0.0);
  };
  sum_by_region(label, n, &mean, value);
  sum_by_region(label, n, &pixels, [](size_t) { return 1.0; });
  for (int r = 0; r < count; ++r) mean[r] /= pixels[r];
  // The circular mean of wrap(psi - (phi - mean)) over each region: in
  // double where the tree integral is added (its values may run to 10^6
  // rad), else in float as the snap takes it. Sums run on in locals along
  // a run of one label.
  const double two_pi = kTwoPiDouble;
  int32_t current = -1;
  float m = 0.0f;
  double s_run = 0.0, c_run = 0.0;
  const auto flush = [&] {
    if (current >= 0) sin_sum[current] += s_run, cos_sum[current] += c_run;
    s_run = c_run = 0.0;
  };
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = label[i];
    if (r != current) {
      flush();
      current = r;
      m = r >= 0 ? static_cast<float>(mean[r]) : 0.0f;
    }
    if (r < 0) continue;
    float a = 0.0f;
    if (add_tree_integral) {
      const double d = psi[i] - (value(i) - mean[r]);
      a = static_cast<float>(d - two_pi * std::nearbyint(d / two_pi));
    } else {
      a = wrap_angle(psi[i] - (phi[i] - m));
    }
    float sine = 0.0f, cosine = 0.0f;
    sin_cos_of_angle(a, &sine, &cosine);
    s_run += sine, c_run += cosine;
  }
  flush();
  // Each region's constant: its mean out, its circular mean in.
  std::vector<double> shift(static_cast<size_t>(count) + 1, 0.0);
  for (int r = 0; r < count; ++r)
    shift[r + 1] = mean[r] - (std::fabs(sin_sum[r]) + std::fabs(cos_sum[r]) > 0.0 ? std::atan2(sin_sum[r], cos_sum[r])
                                                                                  : 0.0);
  for (size_t i = 0; i < n; ++i) phi[i] = label[i] >= 0 ? static_cast<float>(value(i) - shift[label[i] + 1]) : 0.0f;
}

void remove_region_means(const pixel_regions& regions, float* v, size_t n) {
  const int32_t* const label = regions.label.data();
  std::vector<double> sum(regions.count, 0.0), count(regions.count, 0.0);
  sum_by_region(label, n, &sum, [&](size_t i) { return static_cast<double>(v[i]); });
  sum_by_region(label, n, &count, [](size_t) { return 1.0; });
  std::vector<float> mean(static_cast<size_t>(regions.count) + 1, 0.0f);
  for (int r = 0; r < regions.count; ++r) mean[r + 1] = static_cast<float>(sum[r] / count[r]);
  for (size_t i = 0; i < n; ++i) v[i] = label[i] >= 0 ? v[i] - mean[label[i] + 1] : 0.0f;
}
