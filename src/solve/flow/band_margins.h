#pragma once
// The rows beyond each band of a map that is worked on in bands of rows side
// by side, in place: a band's windows reach `margin` rows into its
// neighbours, which may move them before it reads them, so those rows are
// copied, as they came in, before any band starts.
#include <cstddef>
#include <vector>

class band_margins {
 public:
  // edges[b] is the first row of band b + 1, for the bands' edges inside the
  // map; each edge needs `margin` rows on both sides of it within the map.
  band_margins(const float* map, int cols, int margin, const std::vector<int>& edges)
      : cols_(cols), margin_(margin), rows_(edges.size()) {
    for (size_t e = 0; e < edges.size(); ++e) {
      const float* from = map + static_cast<size_t>(edges[e] - margin) * cols;
      rows_[e].assign(from, from + static_cast<size_t>(2 * margin) * cols);
    }
  }
  // Band b's rows [first - margin, first) as they came in; null for the first band.
  const float* before(int b) const { return b > 0 ? rows_[b - 1].data() : nullptr; }
  // Band b's rows [end, end + margin) as they came in; null for the last band.
  const float* after(int b) const {
    return static_cast<size_t>(b) < rows_.size() ? rows_[b].data() + static_cast<size_t>(margin_) * cols_ : nullptr;
  }

 private:
  int cols_, margin_;
  std::vector<std::vector<float>> rows_;  // rows [edge - margin, edge + margin) of each edge
};
