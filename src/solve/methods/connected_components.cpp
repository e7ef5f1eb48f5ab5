#include "solve/methods/connected_components.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// A run of trusted pixels along a row: pixels [start, start + length).
struct pixel_run {
  size_t start;
  int col, length;
};

// The root of run k, halving the path on the way.
uint32_t root_of(std::vector<uint32_t>& parent, uint32_t k) {
  while (parent[k] != k) k = parent[k] = parent[parent[k]];
  return k;
}

}  // namespace

uint32_t label_components(const unsigned char* valid, const float* coherence, int rows, int cols,
                          double smallest_fraction, float least_coherence, uint32_t* labels) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const auto trusted = [&](size_t i) {
    return (!valid || valid[i]) && (!coherence || coherence[i] >= least_coherence);
  };
  // The runs of each row, joined to the runs of the row above that touch
  // them by a union-find whose root is a region's first run in row order,
  // and so holds its first pixel.
  std::vector<pixel_run> runs;
  std::vector<uint32_t> parent;
  size_t above = 0;  // the first run of the row above
  for (int r = 0; r < rows; ++r) {
    const size_t row_start = static_cast<size_t>(r) * cols;
    const size_t here = runs.size();
    for (int c = 0; c < cols;) {
      if (!trusted(row_start + c)) {
        ++c;
        continue;
      }
      const int first = c;
      while (c < cols && trusted(row_start + c)) ++c;
      runs.push_back({row_start + first, first, c - first});
      parent.push_back(static_cast<uint32_t>(runs.size() - 1));
    }
    // Both rows' runs in column order: a run of this row touches each run
    // of the row above whose columns overlap its own.
    size_t k = above;
    for (size_t j = here; j < runs.size(); ++j) {
      const int lo = runs[j].col, hi = runs[j].col + runs[j].length;
      while (k < here && runs[k].col + runs[k].length <= lo) ++k;
      for (size_t m = k; m < here && runs[m].col < hi; ++m) {
        const uint32_t a = root_of(parent, static_cast<uint32_t>(m)), b = root_of(parent, static_cast<uint32_t>(j));
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
    above = here;
  }
  // Each region's size, at its root.
  std::vector<size_t> size(runs.size(), 0);
  for (size_t k = 0; k < runs.size(); ++k) size[root_of(parent, static_cast<uint32_t>(k))] += runs[k].length;
  // Labels by size, largest first, ties by first pixel; small regions get 0.
  std::vector<uint32_t> roots;
  for (size_t k = 0; k < runs.size(); ++k)
    if (parent[k] == k) roots.push_back(static_cast<uint32_t>(k));
  std::stable_sort(roots.begin(), roots.end(), [&](uint32_t a, uint32_t b) { return size[a] > size[b]; });
  const double smallest = smallest_fraction * static_cast<double>(n);
  std::vector<uint32_t> label_of(runs.size(), 0);
  uint32_t given = 0;
  for (const uint32_t root : roots)
    if (static_cast<double>(size[root]) >= smallest) label_of[root] = ++given;
  std::fill(labels, labels + n, 0u);
  for (size_t k = 0; k < runs.size(); ++k) {
    const uint32_t label = label_of[root_of(parent, static_cast<uint32_t>(k))];
    if (label != 0) std::fill(labels + runs[k].start, labels + runs[k].start + runs[k].length, label);
  }
  return given;
}
