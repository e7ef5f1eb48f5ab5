#include "solve/mcf_unwrap.h"

// LEMON's graph fills its vectors from structs GCC cannot see are set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <lemon/capacity_scaling.h>
#include <lemon/smart_graph.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "solve/pixel_inputs.h"

namespace {

const double kTwoPi = 6.283185307179586;

// The cost of a gradient beside an invalid pixel: free, and never summed across.
const int kFreeGradient = -1;

// The wrapped gradients of a map and the network of its loops.
struct gradient_field {
  int rows = 0, cols = 0;
  std::vector<float> dx, dy;    // wrap(psi(r, c+1) - psi(r, c)), wrap(psi(r+1, c) - psi(r, c)), at r * cols + c
  std::vector<int> cost_x, cost_y;  // cost of one turn on each gradient, or kFreeGradient
  std::vector<int> turns_x, turns_y;  // whole turns added to each gradient
  bool pixel_valid(const unsigned char* valid, int r, int c) const { return !valid || valid[r * cols + c]; }
};

// Loop (r, c) has corners (r, c), (r, c+1), (r+1, c+1), (r+1, c); its
// residue is the sum of the wrapped differences around it, in turns. A
// correction kx on gradient dx(r, c) counts +1 in the loop below it and -1 in
// the loop above; ky on dy(r, c) counts -1 in the loop to its right and +1 in
// the loop to its left.
int loop_residue(const gradient_field& g, int r, int c) {
  const size_t i = static_cast<size_t>(r) * g.cols + c;
  const double sum = static_cast<double>(g.dx[i]) + g.dy[i + 1] - g.dx[i + g.cols] - g.dy[i];
  return static_cast<int>(std::lround(sum / kTwoPi));
}

// Groups of nodes joined by free gradients, with union by size.
struct node_groups {
  std::vector<int> parent, size;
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

// Runs LEMON's capacity scaling on the network and reads each gradient's
// correction off its pair of arcs. Capacity scaling measured faster than
// network simplex on every map tried: on a 480 x 480 map with 2,128 residues
// 360 against 1,800 ms, with 11,965 residues 900 against 1,650 ms, and with
// only 2 residues on a 201 x 201 map 52 ms against 2.6 s, where the simplex
// spends its time pivoting through flows of nothing. Cost scaling was slower
// than both. Returns the flow's cost, or -1 without an optimum.
template <class Graph, class CostMap, class SupplyMap>
long long solve_with_capacity_scaling(const Graph& network, const CostMap& cost, const SupplyMap& supply,
                                      const std::vector<int>& arc_x, const std::vector<int>& arc_y,
                                      gradient_field& g) {
  lemon::CapacityScaling<Graph, int, int> solver(network);
  solver.costMap(cost).supplyMap(supply);
  if (solver.run() != lemon::CapacityScaling<Graph, int, int>::OPTIMAL) return -1;
  // The net flow out of the node that counts a gradient +1 is its correction.
  const auto net = [&](int first) {
    return solver.flow(network.arcFromId(first)) - solver.flow(network.arcFromId(first + 1));
  };
  for (size_t i = 0; i < arc_x.size(); ++i)
    if (arc_x[i] >= 0) g.turns_x[i] = net(arc_x[i]);
  for (size_t i = 0; i < arc_y.size(); ++i)
    if (arc_y[i] >= 0) g.turns_y[i] = net(arc_y[i]);
  return solver.template totalCost<long long>();
}

// Solves for the corrections. Every loop is a node of supply -residue, the
// ground beyond the border takes the rest, and each gradient is a pair of
// opposite arcs between the loops on its two sides. Loops joined by free
// gradients (beside invalid pixels) are one node: inside such a group any
// flow costs nothing, and no gradient in it is summed across, so one node
// gives the same optimum with far fewer arcs of cost 0 (on which network
// simplex stalled: 3.5 s against 0.4 s on a 480 x 640 map with a hole). Returns the flow's cost, or -1 without an optimum.
long long solve_flow(gradient_field& g, const std::vector<int>& residue, int ground_supply) {
  using graph = lemon::SmartDigraph;
  const int loop_rows = g.rows - 1, loop_cols = g.cols - 1;
  const int ground = static_cast<int>(residue.size());
  const auto loop_node = [&](int r, int c) {
    return r < 0 || c < 0 || r >= loop_rows || c >= loop_cols ? ground : r * loop_cols + c;
  };
  node_groups groups(ground + 1);
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c + 1 < g.cols; ++c)
      if (g.cost_x[static_cast<size_t>(r) * g.cols + c] == kFreeGradient) groups.join(loop_node(r, c), loop_node(r - 1, c));
  for (int r = 0; r + 1 < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c)
      if (g.cost_y[static_cast<size_t>(r) * g.cols + c] == kFreeGradient) groups.join(loop_node(r, c - 1), loop_node(r, c));
  std::vector<int> node_of(ground + 1, -1);
  int nodes = 0;
  for (int k = 0; k <= ground; ++k)
    if (groups.find(k) == k) node_of[k] = nodes++;
  for (int k = 0; k <= ground; ++k) node_of[k] = node_of[groups.find(k)];

  graph network;
  network.reserveNode(nodes);
  network.reserveArc(4 * g.rows * g.cols);
  for (int k = 0; k < nodes; ++k) network.addNode();
  graph::ArcMap<int> cost(network);
  // Each gradient's first arc, from the node that counts it +1; -1: none.
  std::vector<int> arc_x(g.dx.size(), -1), arc_y(g.dy.size(), -1);
  const auto add_pair = [&](int plus, int minus, int unit_cost) {
    const int a = node_of[plus], b = node_of[minus];
    if (a == b || unit_cost == kFreeGradient) return -1;
    const graph::Arc forward = network.addArc(network.nodeFromId(a), network.nodeFromId(b));
    const graph::Arc backward = network.addArc(network.nodeFromId(b), network.nodeFromId(a));
    cost[forward] = cost[backward] = unit_cost;
    return network.id(forward);
  };
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c + 1 < g.cols; ++c) {
      const size_t i = static_cast<size_t>(r) * g.cols + c;
      arc_x[i] = add_pair(loop_node(r, c), loop_node(r - 1, c), g.cost_x[i]);
    }
  for (int r = 0; r + 1 < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      const size_t i = static_cast<size_t>(r) * g.cols + c;
      arc_y[i] = add_pair(loop_node(r, c - 1), loop_node(r, c), g.cost_y[i]);
    }
  graph::NodeMap<int> supply(network, 0);
  for (size_t k = 0; k < residue.size(); ++k) supply[network.nodeFromId(node_of[k])] -= residue[k];
  supply[network.nodeFromId(node_of[ground])] += ground_supply;

  return solve_with_capacity_scaling(network, cost, supply, arc_x, arc_y, g);
}

// Sums the corrected gradients outward from the first pixel of each group
// of valid pixels, breadth first, and snaps the wrapped phase onto the sum.
int integrate(const gradient_field& g, const float* psi, const unsigned char* valid, float* out) {
  const int rows = g.rows, cols = g.cols;
  const size_t n = static_cast<size_t>(rows) * cols;
  std::vector<double> phase(n, 0.0);
  std::vector<unsigned char> reached(n, 0);
  std::vector<size_t> queue;
  queue.reserve(n);
  int regions = 0;
  for (size_t seed = 0; seed < n; ++seed) {
    if (reached[seed] || (valid && !valid[seed])) continue;
    ++regions;
    reached[seed] = 1;
    phase[seed] = psi[seed];
    queue.assign(1, seed);
    for (size_t head = 0; head < queue.size(); ++head) {
      const size_t i = queue[head];
      const int r = static_cast<int>(i / cols), c = static_cast<int>(i % cols);
      const auto visit = [&](size_t j, double step) {
        if (reached[j] || (valid && !valid[j])) return;
        reached[j] = 1;
        phase[j] = phase[i] + step;
        queue.push_back(j);
      };
      if (c + 1 < cols) visit(i + 1, g.dx[i] + kTwoPi * g.turns_x[i]);
      if (c > 0) visit(i - 1, -(g.dx[i - 1] + kTwoPi * g.turns_x[i - 1]));
      if (r + 1 < rows) visit(i + cols, g.dy[i] + kTwoPi * g.turns_y[i]);
      if (r > 0) visit(i - cols, -(g.dy[i - cols] + kTwoPi * g.turns_y[i - cols]));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (valid && !valid[i]) {
      out[i] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    const double turns = std::round((phase[i] - psi[i]) / kTwoPi);
    out[i] = static_cast<float>(psi[i] + kTwoPi * turns);
  }
  return regions;
}

engine_status unwrap_mcf_checked(const float* wrapped, const unsigned char* valid, const float* weights, int rows,
                                 int cols, float* out, mcf_report* report) {
  const auto start = std::chrono::steady_clock::now();
  *report = mcf_report();
  const size_t n = static_cast<size_t>(rows) * cols;
  std::vector<float> zeroed;
  const float* psi = wrapped;
  if (valid) {
    zeroed.assign(wrapped, wrapped + n);
    for (size_t i = 0; i < n; ++i)
      if (!valid[i]) zeroed[i] = 0.0f;
    psi = zeroed.data();
  }

  gradient_field g;
  g.rows = rows, g.cols = cols;
  g.dx.assign(n, 0.0f), g.dy.assign(n, 0.0f);
  g.cost_x.assign(n, 0), g.cost_y.assign(n, 0);
  g.turns_x.assign(n, 0), g.turns_y.assign(n, 0);
  const auto edge_cost = [&](size_t a, size_t b) {
    if (valid && (!valid[a] || !valid[b])) return kFreeGradient;
    return weights ? static_cast<int>(std::lround(kMcfUnitCost * std::min(weights[a], weights[b]))) : kMcfUnitCost;
  };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      if (c + 1 < cols) g.dx[i] = wrap_to_pi(psi[i + 1] - psi[i]), g.cost_x[i] = edge_cost(i, i + 1);
      if (r + 1 < rows) g.dy[i] = wrap_to_pi(psi[i + cols] - psi[i]), g.cost_y[i] = edge_cost(i, i + cols);
    }

  // Residues: the supplies, and the count reported (loops of valid pixels only).
  std::vector<int> residue(static_cast<size_t>(std::max(rows - 1, 0)) * std::max(cols - 1, 0));
  int total = 0;
  bool any = false;
  for (int r = 0; r + 1 < rows; ++r)
    for (int c = 0; c + 1 < cols; ++c) {
      const int q = loop_residue(g, r, c);
      residue[static_cast<size_t>(r) * (cols - 1) + c] = q;
      total += q;
      any = any || q != 0;
      const bool all_valid = g.pixel_valid(valid, r, c) && g.pixel_valid(valid, r, c + 1) &&
                             g.pixel_valid(valid, r + 1, c) && g.pixel_valid(valid, r + 1, c + 1);
      report->residues += all_valid && q != 0;
    }
  if (any) {
    report->cost = solve_flow(g, residue, total);
    if (report->cost < 0)
      return PHASE_FAILURE(failure_kind::unsupported, "the minimum-cost flow found no optimal solution");
    for (size_t i = 0; i < n; ++i) report->corrections += (g.turns_x[i] != 0) + (g.turns_y[i] != 0);
  }
  report->regions = integrate(g, psi, valid, out);
  report->ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {};
}

}  // namespace

engine_status unwrap_mcf(const float* wrapped, const unsigned char* valid, const float* weights, int rows, int cols,
                         float* out, mcf_report* report) {
  try {
    return unwrap_mcf_checked(wrapped, valid, weights, rows, cols, out, report);
  } catch (const std::bad_alloc&) {
    return PHASE_FAILURE(failure_kind::out_of_memory, "a host allocation for the minimum-cost flow failed");
  }
}
