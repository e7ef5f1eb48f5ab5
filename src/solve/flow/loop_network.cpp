#include "solve/flow/loop_network.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "core/side_by_side.h"

namespace {

// Groups of loops joined by free gradients, with union by size.
struct node_groups {
  host_vector<int> parent, size;
  explicit node_groups(int n) : parent(n), size(n, 1) {
    for (int i = 0; i < n; ++i) parent[i] = i;
  }
  int find(int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void join(int a, int b) {
    a = find(a), b = find(b);
    if (a == b) return;
    if (size[a] < size[b]) std::swap(a, b);
    parent[b] = a, size[a] += size[b];
  }
};

// From this many loops on, with threads to spare, the grid's arcs are
// written in bands of rows side by side, at most kGridParts.
const int kSplitGridFrom = 1 << 16;
const int kGridParts = 4;

// Every loop a node with its four arcs up, down, left and right, written in
// one pass; the ground's arcs follow the border. A free gradient's arcs cost
// nothing either way, and its bit is set in free_gradients.
loop_network build_grid_network(int rows, int cols, const gradient_costs& cost,
                                const host_vector<signed char>& residue,
                                int unit, bool any_free, int threads) {
  const int loop_rows = rows - 1, loop_cols = cols - 1;
  const int loops = loop_rows * loop_cols, ground = loops;
  loop_network net;
  net.nodes = loops + 1, net.ground = ground;
  net.single_loop.assign(net.nodes, 1);
  net.single_loop[ground] = 0;
  const int ground_arcs = 2 * (loop_rows + loop_cols);
  net.rows = rows, net.cols = cols, net.grid_arcs = 4 * loops;
  net.arcs.resize(static_cast<size_t>(4) * loops + ground_arcs), net.code.resize(ground_arcs), net.heads.resize(ground_arcs);
  if (any_free) {
    net.free_gradients.assign((cost.size() / 2 + 63) / 64, 0);
    for (size_t g = 0; g < cost.size() / 2; ++g)
      if (cost[2 * g] == kFreeGradient) net.free_gradients[g >> 6] |= 1ull << (g & 63);
  }
  const auto cost_of = [&](int code) {
    const turn_cost c = cost[static_cast<size_t>(code)];
    // Most maps' unit is 1, where the division, the most of the build's
    // time, is left out.
    return static_cast<turn_cost>(c == kFreeGradient ? 0 : unit == 1 ? c : c / unit);
  };
  // Each arc's code follows from its place (loop_network::code_of).
  const auto arc_across = [&](int code) { return loop_network::arc{cost_of(code), cost_of(code ^ 1)}; };
  // The arcs of loop rows [begin, end), and the ground's arcs to them from
  // to_ground on. Loops in raster order, so that the ground's arcs follow
  // the border in that order; those off the border have no arc to the
  // ground, and their four arcs are written without the tests. Returns the
  // largest cost of the loops' arcs, either way, which the ground's repeat.
  const auto write_rows = [&](int begin, int end, int to_ground) {
    const auto put = [&](int arc, int code) {
      net.arcs[arc] = arc_across(code);
      if (net.grid_head(arc) != ground) return;
      net.arcs[to_ground] = arc_across(code ^ 1);
      net.code[to_ground - 4 * loops] = code ^ 1, net.heads[to_ground - 4 * loops] = arc / 4;
      ++to_ground;
    };
    const auto put_loop = [&](int r, int c) {
      const int u = r * loop_cols + c, a = 4 * u;
      for (int k = 0; k < 4; ++k) put(a + k, net.grid_arc_code(r, c, k));
    };
    for (int r = begin; r < end; ++r) {
      put_loop(r, 0);
      if (r == 0 || r + 1 == loop_rows) {
        for (int c = 1; c + 1 < loop_cols; ++c) put_loop(r, c);
      } else {
        for (int c = 1; c + 1 < loop_cols; ++c) {
          const int u = r * loop_cols + c;
          loop_network::arc* const a = &net.arcs[4 * static_cast<size_t>(u)];
          a[0] = arc_across(net.grid_arc_code(r, c, 0));
          a[1] = arc_across(net.grid_arc_code(r, c, 1));
          a[2] = arc_across(net.grid_arc_code(r, c, 2));
          a[3] = arc_across(net.grid_arc_code(r, c, 3));
        }
      }
      if (loop_cols > 1) put_loop(r, loop_cols - 1);
    }
    turn_cost most = 0;
    for (size_t a = 4 * static_cast<size_t>(begin) * loop_cols; a < 4 * static_cast<size_t>(end) * loop_cols; ++a)
      most = std::max({most, net.arcs[a].cost, net.arcs[a].back_cost});
    return most;
  };
  // Each row of loops has arcs to the ground on its left and right, and the
  // first and last rows one more a loop, up or down.
  const auto ground_arcs_before = [&](int r) {
    return 2 * r + (r > 0 ? loop_cols : 0) + (r == loop_rows ? loop_cols : 0);
  };
  const int parts = parts_side_by_side(threads, loops >= kSplitGridFrom, kGridParts, loop_rows);
  std::vector<turn_cost> most(static_cast<size_t>(parts), 0);
  run_parts_side_by_side(threads, parts, [&](int part) {
    const int begin = loop_rows * part / parts, end = loop_rows * (part + 1) / parts;
    most[part] = write_rows(begin, end, 4 * loops + ground_arcs_before(begin));
  });
  net.max_cost = *std::max_element(most.begin(), most.end());
  net.supply.assign(net.nodes, 0);
  long long total = 0;
  for (int k = 0; k < loops; ++k) net.supply[k] = -residue[k], total += residue[k];
  net.supply[ground] = static_cast<int>(total);
  net.band_begin.resize(static_cast<size_t>(loop_rows) + 2);
  for (int b = 0; b <= loop_rows; ++b) net.band_begin[b] = b * loop_cols;
  net.band_begin[loop_rows + 1] = net.nodes;
  net.band_irregular.assign(static_cast<size_t>(loop_rows) + 1, 0);
  net.band_irregular[loop_rows] = 1;
  return net;
}

// Loops joined by free gradients become one node each group. Over a
// wrapped edge the loops beyond the last row or column are those of the
// first, and a map wrapped both ways leaves the ground without arcs.
loop_network build_grouped_network(int rows, int cols, const gradient_costs& cost,
                                   const host_vector<signed char>& residue,
                                   int unit, wrapped_axes wraps) {
  const size_t pixels = static_cast<size_t>(rows) * cols;
  const int loop_rows = rows - 1 + wraps.y, loop_cols = cols - 1 + wraps.x;
  const int ground_loop = static_cast<int>(residue.size());
  const auto loop_of = [&](int r, int c) {
    if (wraps.y) r = (r + loop_rows) % loop_rows;
    if (wraps.x) c = (c + loop_cols) % loop_cols;
    return r < 0 || c < 0 || r >= loop_rows || c >= loop_cols ? ground_loop : r * loop_cols + c;
  };
  // The gradients of the map: x-gradients up to the last column's (across
  // the edge where x wraps), y-gradients up to the last row's.
  const int x_cols = cols - 1 + wraps.x, y_rows = rows - 1 + wraps.y;
  // The two sides of each gradient: the loop that counts it +1, and the one that counts it -1.
  const auto sides_x = [&](int r, int c) { return std::make_pair(loop_of(r, c), loop_of(r - 1, c)); };
  const auto sides_y = [&](int r, int c) { return std::make_pair(loop_of(r, c - 1), loop_of(r, c)); };

  // Inside a group joined by free gradients any flow costs nothing and no
  // gradient is summed across, so one node gives the same optimum with far
  // fewer arcs of cost 0.
  loop_network net;
  host_vector<int> node_of(ground_loop + 1, -1), root_loop(ground_loop + 1, -1);
  {
    node_groups groups(ground_loop + 1);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < x_cols; ++c)
        if (cost[2 * (static_cast<size_t>(r) * cols + c)] == kFreeGradient) groups.join(sides_x(r, c).first, sides_x(r, c).second);
    for (int r = 0; r < y_rows; ++r)
      for (int c = 0; c < cols; ++c)
        if (cost[2 * y_gradient(pixels, static_cast<size_t>(r) * cols + c)] == kFreeGradient)
          groups.join(sides_y(r, c).first, sides_y(r, c).second);
    for (int k = 0; k <= ground_loop; ++k)
      if (groups.find(k) == k) root_loop[net.nodes] = k, node_of[k] = net.nodes++;
    net.single_loop.assign(net.nodes, 0);
    for (int k = 0; k <= ground_loop; ++k) {
      const int root = groups.find(k);
      node_of[k] = node_of[root];
      net.single_loop[node_of[k]] = groups.size[root] == 1;
    }
    // A loop beside a wrapped edge has its arcs out of the order up, down,
    // left, right, and an arc to a band that is not beside its own: it is
    // swept as a group is.
    for (int k = 0; k < ground_loop; ++k) {
      const int r = k / loop_cols, c = k % loop_cols;
      if ((wraps.y && (r == 0 || r + 1 == loop_rows)) || (wraps.x && (c == 0 || c + 1 == loop_cols)))
        net.single_loop[node_of[k]] = 0;
    }
  }
  net.ground = node_of[ground_loop];
  net.single_loop[net.ground] = 0;

  // Nodes are numbered in the order of their root loops (every loop, where
  // none are joined), so they fall into bands of the roots' rows; the
  // ground, when it is a node of its own, is a band after the last row.
  net.band_begin.assign(static_cast<size_t>(loop_rows) + 2, net.nodes);
  for (int v = net.nodes - 1; v >= 0; --v) {
    const int band = root_loop[v] == ground_loop ? loop_rows : root_loop[v] / std::max(loop_cols, 1);
    net.band_begin[band] = v;
  }
  for (int b = loop_rows; b >= 0; --b) net.band_begin[b] = std::min(net.band_begin[b], net.band_begin[b + 1]);
  net.band_irregular.assign(static_cast<size_t>(loop_rows) + 1, 0);
  for (int b = 0; b <= loop_rows; ++b)
    for (int v = net.band_begin[b]; v < net.band_begin[b + 1]; ++v) net.band_irregular[b] |= !net.single_loop[v];

  net.supply.assign(net.nodes, 0);
  long long total = 0;
  for (size_t k = 0; k < residue.size(); ++k) net.supply[node_of[k]] -= residue[k], total += residue[k];
  net.supply[net.ground] += static_cast<int>(total);

  // Adjacency arrays in two passes: count each node's arcs, then place them.
  const auto each_arc_pair = [&](auto&& visit) {
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < x_cols; ++c) {
        const size_t g = static_cast<size_t>(r) * cols + c;
        const auto [plus, minus] = sides_x(r, c);
        if (cost[2 * g] != kFreeGradient) visit(node_of[plus], node_of[minus], static_cast<int>(g));
      }
    for (int r = 0; r < y_rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const size_t g = y_gradient(pixels, static_cast<size_t>(r) * cols + c);
        const auto [plus, minus] = sides_y(r, c);
        if (cost[2 * g] != kFreeGradient) visit(node_of[plus], node_of[minus], static_cast<int>(g));
      }
  };
  net.first_out.assign(static_cast<size_t>(net.nodes) + 1, 0);
  each_arc_pair([&](int a, int b, int) {
    if (a != b) ++net.first_out[a + 1], ++net.first_out[b + 1];
  });
  for (int v = 0; v < net.nodes; ++v) net.first_out[v + 1] += net.first_out[v];
  const size_t arcs = static_cast<size_t>(net.first_out[net.nodes]);
  net.rows = rows, net.cols = cols;
  net.arcs.resize(arcs), net.code.resize(arcs), net.heads.resize(arcs);
  host_vector<int> next(net.first_out.begin(), net.first_out.end() - 1);
  each_arc_pair([&](int a, int b, int g) {
    if (a == b) return;
    const int forward = next[a]++, backward = next[b]++;
    const turn_cost add = static_cast<turn_cost>(cost[2 * static_cast<size_t>(g)] / unit);
    const turn_cost take = static_cast<turn_cost>(cost[2 * static_cast<size_t>(g) + 1] / unit);
    net.arcs[forward] = {add, take}, net.code[forward] = 2 * g, net.heads[forward] = b;
    net.arcs[backward] = {take, add}, net.code[backward] = 2 * g + 1, net.heads[backward] = a;
    net.max_cost = std::max({net.max_cost, static_cast<int>(add), static_cast<int>(take)});
  });
  return net;
}

}  // namespace

int loop_network::tail_by_search(int arc) const {
  return static_cast<int>(std::upper_bound(first_out.begin(), first_out.end(), arc) - first_out.begin()) - 1;
}

loop_network build_loop_network(int rows, int cols, const gradient_costs& cost,
                                const host_vector<signed char>& residue, int threads, wrapped_axes wraps) {
  // Costs in units of their greatest common divisor: the same optimum, and
  // shortest paths step through fewer distinct labels.
  // The count of free costs runs apart from the divisor, which most maps
  // settle at 1 within a few costs, so that it is a plain count.
  const size_t free = static_cast<size_t>(std::count(cost.begin(), cost.end(), kFreeGradient));
  int unit = 0;
  for (size_t g = 0; g < cost.size() && unit != 1; ++g)
    if (cost[g] != kFreeGradient) unit = std::gcd(unit, static_cast<int>(cost[g]));
  unit = std::max(unit, 1);
  // Groups cost a pass of their own and a code for every arc, which about
  // doubles the time to build the network; they pay where they spare the
  // sweeps most of the map. Costs hold two entries a gradient, both free or
  // neither.
  const size_t gradients = 2 * (static_cast<size_t>(rows) * cols) - rows - cols;
  loop_network net = !wraps.any() && rows > 1 && cols > 1 && free / 2 <= gradients / 2
                         ? build_grid_network(rows, cols, cost, residue, unit, free > 0, threads)
                         : build_grouped_network(rows, cols, cost, residue, unit, wraps);
  net.cost_unit = unit;
  return net;
}
