#include "solve/methods/connected_components.h"

#include <algorithm>
#include <cmath>
#include <vector>

uint32_t label_components(const unsigned char* valid, const float* coherence, int rows, int cols,
                          double smallest_fraction, float least_coherence, uint32_t* labels) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const auto trusted = [&](size_t i) {
    return (!valid || valid[i]) && (!coherence || coherence[i] >= least_coherence);
  };
  // Each region found by a breadth-first walk from its first pixel in row
  // order, its pixels marked with its index + 1 in labels.
  std::fill(labels, labels + n, 0u);
  std::vector<size_t> queue;
  struct region {
    size_t first, size;
  };
  std::vector<region> regions;
  for (size_t start = 0; start < n; ++start) {
    if (labels[start] != 0 || !trusted(start)) continue;
    const uint32_t mark = static_cast<uint32_t>(regions.size() + 1);
    queue.assign(1, start);
    labels[start] = mark;
    for (size_t k = 0; k < queue.size(); ++k) {
      const size_t i = queue[k];
      const int r = static_cast<int>(i / cols), c = static_cast<int>(i % cols);
      const size_t neighbours[4] = {r > 0 ? i - cols : n, r + 1 < rows ? i + cols : n, c > 0 ? i - 1 : n,
                                    c + 1 < cols ? i + 1 : n};
      for (const size_t j : neighbours)
        if (j < n && labels[j] == 0 && trusted(j)) labels[j] = mark, queue.push_back(j);
    }
    regions.push_back({start, queue.size()});
  }
  // Labels by size, largest first; small regions get 0.
  const double smallest = smallest_fraction * static_cast<double>(n);
  std::vector<uint32_t> order(regions.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<uint32_t>(k);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return regions[a].size > regions[b].size; });
  std::vector<uint32_t> label_of(regions.size() + 1, 0);
  uint32_t given = 0;
  for (const uint32_t k : order)
    if (static_cast<double>(regions[k].size) >= smallest) label_of[k + 1] = ++given;
  for (size_t i = 0; i < n; ++i) labels[i] = label_of[labels[i]];
  return given;
}
