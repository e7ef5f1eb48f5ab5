#include "solve/tiles/tile_join.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

#include "core/phase_math.h"

namespace {

// The rows [first_row, first_row + rows) and columns [first_col, first_col +
// cols) of a tile_cols wide tile.
template <class T>
std::vector<T> copy_window(const T* tile, int tile_cols, int first_row, int rows, int first_col, int cols) {
  std::vector<T> out(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    std::copy_n(tile + static_cast<size_t>(first_row + r) * tile_cols + first_col, cols,
                out.begin() + static_cast<ptrdiff_t>(r) * cols);
  return out;
}

// Groups of nodes with the turns of each over its group's first, by union-find.
struct turn_groups {
  std::vector<long long> parent;
  std::vector<int> over;  // turns over the parent
  explicit turn_groups(size_t n) : parent(n), over(n, 0) {
    for (size_t i = 0; i < n; ++i) parent[i] = static_cast<long long>(i);
  }
  long long find(long long x, int* turns) {
    int total = 0;
    long long r = x;
    while (parent[r] != r) total += over[r], r = parent[r];
    // Every node on the way now points at the root straight.
    for (long long j = x, left = total; parent[j] != r && j != r;) {
      const long long next = parent[j];
      const int step = over[j];
      parent[j] = r, over[j] = static_cast<int>(left);
      left -= step, j = next;
    }
    *turns = total;
    return r;
  }
  // b is to be `turns` over a; false where they are already in one group.
  bool join(long long a, long long b, int turns) {
    int ta = 0, tb = 0;
    const long long ra = find(a, &ta), rb = find(b, &tb);
    if (ra == rb) return false;
    // rb's turns over ra's: b = rb + tb = a + turns = ra + ta + turns.
    const int between = ta + turns - tb;
    if (ra < rb)
      parent[rb] = ra, over[rb] = between;
    else
      parent[ra] = rb, over[ra] = -between;
    return true;
  }
};

}  // namespace

tile_join::tile_join(const tile_grid& grid) : grid_(grid), tiles_(static_cast<size_t>(grid.count())) {}

void tile_join::record(int t, const float* out, const uint32_t* labels, uint32_t regions) {
  const int i = t / grid_.across, j = t % grid_.across, rows = grid_.tile_rows, cols = grid_.tile_cols;
  const int up = i > 0 ? grid_.rows_shared_below(i - 1) : 0, down = grid_.rows_shared_below(i);
  const int left = j > 0 ? grid_.cols_shared_right(j - 1) : 0, right = grid_.cols_shared_right(j);
  tile_record& r = tiles_[t];
  r.regions = regions;
  const auto keep = [&](strip* s, int first_row, int n_rows, int first_col, int n_cols) {
    s->rows = n_rows, s->cols = n_cols;
    s->values = copy_window(out, cols, first_row, n_rows, first_col, n_cols);
    s->labels = copy_window(labels, cols, first_row, n_rows, first_col, n_cols);
  };
  keep(&r.up, 0, up, 0, cols);
  keep(&r.down, rows - down, down, 0, cols);
  keep(&r.left, 0, rows, 0, left);
  keep(&r.right, 0, rows, cols - right, right);
}

void tile_join::vote(const strip& a, int tile_a, const strip& b, int tile_b) {
  // Consecutive pixels mostly vote alike: the last count is kept at hand.
  std::map<std::tuple<long long, long long, int>, size_t> votes;
  std::tuple<long long, long long, int> last{-1, -1, 0};
  size_t* last_count = nullptr;
  for (size_t k = 0; k < a.values.size(); ++k) {
    if (a.labels[k] == 0 || b.labels[k] == 0 || !std::isfinite(a.values[k]) || !std::isfinite(b.values[k]))
      continue;
    const long long na = first_node_[tile_a] + a.labels[k] - 1, nb = first_node_[tile_b] + b.labels[k] - 1;
    const int turns = static_cast<int>(std::lround((static_cast<double>(a.values[k]) - b.values[k]) / kTwoPiDouble));
    const std::tuple<long long, long long, int> key{na, nb, turns};
    if (!last_count || key != last) last = key, last_count = &votes[key];
    ++*last_count;
  }
  for (const auto& [key, count] : votes) counts_.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), count});
}

void tile_join::decide(tile_join_report* report) {
  *report = tile_join_report();
  first_node_.assign(tiles_.size(), 0);
  long long nodes = 0;
  for (size_t t = 0; t < tiles_.size(); ++t) first_node_[t] = nodes, nodes += tiles_[t].regions;
  counts_.clear();
  for (int t = 0; t < grid_.count(); ++t) {
    const int i = t / grid_.across, j = t % grid_.across;
    if (i + 1 < grid_.down) vote(tiles_[t].down, t, tiles_[t + grid_.across].up, t + grid_.across);
    if (j + 1 < grid_.across) vote(tiles_[t].right, t, tiles_[t + 1].left, t + 1);
  }
  // One link a pair of regions: the turns most of its pixels vote for,
  // weighted by their lead over the rest.
  struct link {
    long long a, b;
    int turns;
    double weight;
  };
  std::vector<link> links;
  std::map<std::pair<long long, long long>, std::vector<const vote_count*>> by_pair;
  for (const vote_count& v : counts_) by_pair[{v.a, v.b}].push_back(&v), report->votes += v.count;
  for (const auto& [pair, counts] : by_pair) {
    size_t total = 0;
    const vote_count* best = counts.front();
    for (const vote_count* v : counts) {
      total += v->count;
      if (v->count > best->count) best = v;
    }
    const double lead = static_cast<double>(best->count) - static_cast<double>(total - best->count);
    if (lead > 0) links.push_back({pair.first, pair.second, best->turns, lead});
  }
  report->links = links.size();
  // The regions of a tile as the tile left them, weaker than any vote.
  for (size_t t = 0; t < tiles_.size(); ++t)
    for (uint32_t r = 2; r <= tiles_[t].regions; ++r) links.push_back({first_node_[t], first_node_[t] + r - 1, 0, 0.5});
  std::stable_sort(links.begin(), links.end(), [](const link& x, const link& y) { return x.weight > y.weight; });
  turn_groups groups(static_cast<size_t>(nodes));
  for (const link& l : links) groups.join(l.a, l.b, l.turns);
  turns_.assign(static_cast<size_t>(nodes), 0);
  for (long long v = 0; v < nodes; ++v) groups.find(v, &turns_[static_cast<size_t>(v)]);
  for (const vote_count& v : counts_)
    if (turns_[static_cast<size_t>(v.b)] - turns_[static_cast<size_t>(v.a)] != v.turns) report->dissent += v.count;
}
