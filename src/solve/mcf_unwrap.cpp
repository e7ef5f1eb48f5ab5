#include "solve/mcf_unwrap.h"

// LEMON's graph fills its vectors from structs GCC cannot see are set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <lemon/bellman_ford.h>
#include <lemon/capacity_scaling.h>
#include <lemon/network_simplex.h>
#include <lemon/smart_graph.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "gpu/kernel/ls_stencils.h"
#include "solve/loop_network.h"
#include "solve/network_paths.h"
#include "solve/pixel_inputs.h"
#include "solve/quality_weights.h"

namespace {

const double kTwoPi = 6.283185307179586;

// Flows solved before giving up on pricing every pair non-negative.
const int kMaxPricingRounds = 1000;

// From this fraction of the network's nodes holding a residue on, the flow
// is solved over the whole network, not over links between residues, which
// are then about as many as the network's arcs and need more solves. On a
// 1 rad/px tilt at 480 x 640 with noise, links against the whole network:
// 9 % of loops with a residue, 199 against 572 ms; 17 %, 1.10 against
// 0.98 s; 23 %, 5.2 against 2.9 s; pure noise (33 %), 11.2 against 3.2 s.
const double kDenseResidues = 0.15;

static_assert(kMcfUnitCost <= 127, "gradient costs are held in a signed char");

// The wrapped gradients of a map, their costs and their corrections, all
// numbered as in loop_network.h.
struct gradient_field {
  int rows = 0, cols = 0;
  host_vector<float> wrapped;  // wrap(psi(r, c+1) - psi(r, c)), then wrap(psi(r+1, c) - psi(r, c))
  host_vector<signed char> cost;  // of one turn on each gradient (at most kMcfUnitCost), or kFreeGradient
  host_vector<int> turns;      // whole turns added to each gradient
  size_t pixels() const { return static_cast<size_t>(rows) * cols; }
};

// The residue of loop (r, c), the sum of the wrapped differences around it, in turns.
int loop_residue(const gradient_field& g, int r, int c) {
  const size_t i = static_cast<size_t>(r) * g.cols + c, y = g.pixels();
  const float sum = g.wrapped[i] + g.wrapped[y + i + 1] - g.wrapped[i + g.cols] - g.wrapped[y + i];
  return static_cast<int>(nearest_whole(sum * static_cast<float>(1.0 / kTwoPi)));
}

// The cost of a gradient of weight w: kMcfUnitCost times w, rounded half
// away from zero as lround does, without its call.
int gradient_cost(float weight) { return static_cast<int>(round_half_away(kMcfUnitCost * weight)); }

// The cost of gradient (r, c) of g, along y or x: kFreeGradient beside an
// invalid pixel, else gradient_cost of the smaller of its pixels' weights; with
// `consistency` (weights derived from the data), the smaller weight is
// scaled by the gradient's agreement with its neighbours along its direction
// where both exist between valid pixels.
signed char derived_or_given_cost(const gradient_field& g, const unsigned char* valid, const float* weights,
                                  bool consistency, int r, int c, bool along_y) {
  const int rows = g.rows, cols = g.cols;
  const size_t i = static_cast<size_t>(r) * cols + c, step = along_y ? cols : 1;
  const auto ok = [&](size_t p) { return !valid || valid[p]; };
  if (!ok(i) || !ok(i + step)) return static_cast<signed char>(kFreeGradient);
  float weight = std::min(weights[i], weights[i + step]);
  const int place = along_y ? r : c, extent = along_y ? rows : cols;
  if (consistency && place > 0 && place + 2 < extent && ok(i - step) && ok(i + 2 * step)) {
    const float* d = g.wrapped.data() + (along_y ? g.pixels() : 0) + i;
    weight *= gradient_consistency(d[0], d[-static_cast<std::ptrdiff_t>(step)], d[step]);
  }
  return static_cast<signed char>(gradient_cost(weight));
}

// A candidate way between two terminals of the network (nodes with a supply,
// and the ground): its cost, and the path through the network that carries
// it, either through a boundary arc of the terminals' cells or as arcs of its
// own.
struct terminal_link {
  int from = 0, to = 0;  // terminal indices
  long long cost = 0;
  int via_arc = -1;      // cell boundary arc, from a node of from's cell to one of to's
  size_t path_begin = 0, path_end = 0;  // else the codes of its arcs, each taken from `from` towards `to`,
                                        // in path_codes (their order does not matter)
};

struct terminal_links {
  std::vector<terminal_link> links;
  std::vector<int> path_codes;
};

// The links between the cells of neighbouring terminals: every node joins
// the cell of its nearest terminal, and each pair of cells that touch gets
// its cheapest way across their boundary. These are the pairs an optimal
// flow uses almost always; the pricing in solve_flow adds any other.
void add_cell_links(const loop_network& net, const network_paths& cells, int terminals, terminal_links* out) {
  // One pass over the arcs; each pair of cells finds its link through an
  // open-addressed table keyed by the pair, kept at most half full.
  struct slot {
    long long pair = -1;  // from * 2^32 + to, or -1: empty
    int link = -1;
  };
  size_t size = 16;
  while (size < 8 * static_cast<size_t>(terminals)) size *= 2;
  std::vector<slot> table(size);
  size_t used = 0;
  const auto home = [&](long long pair, size_t mask) {
    return static_cast<size_t>((static_cast<unsigned long long>(pair) * 0x9E3779B97F4A7C15ull) >> 20) & mask;
  };
  const auto find = [&](long long pair) -> slot& {
    const size_t mask = table.size() - 1;
    size_t h = home(pair, mask);
    while (table[h].pair != pair && table[h].pair != -1) h = (h + 1) & mask;
    return table[h];
  };
  for (int u = 0; u < net.nodes; ++u) {
    const network_paths::node_path& x = cells.at[u];
    for (int a = net.first_out[u]; a < net.first_out[u + 1]; ++a) {
      const network_paths::node_path& y = cells.at[net.arcs[a].head];
      if (x.origin >= y.origin) continue;  // inside a cell, or the pair's other way
      const long long cost = x.dist + net.arcs[a].cost + y.dist;
      const long long pair = (static_cast<long long>(x.origin) << 32) | y.origin;
      slot& s = find(pair);
      if (s.pair == pair) {
        terminal_link& link = out->links[s.link];
        if (cost < link.cost) link.cost = cost, link.via_arc = a;
        continue;
      }
      s.pair = pair, s.link = static_cast<int>(out->links.size());
      terminal_link link;
      link.from = x.origin, link.to = y.origin, link.cost = cost, link.via_arc = a;
      out->links.push_back(link);
      if (2 * ++used > table.size()) {
        std::vector<slot> old(table.size() * 2);
        old.swap(table);
        for (const slot& o : old)
          if (o.pair != -1) find(o.pair) = o;
      }
    }
  }
}

// The minimum-cost flow over the links, by LEMON. flow[k] is the net flow
// along link k from its `from` to its `to`, potential[t] a dual value of
// terminal t: at the optimum cost + potential[from] - potential[to] >= 0 on
// every link, each way, and = 0 where flow runs. Network simplex finds the
// flow. Its own potentials, from its spanning tree, priced the other pairs
// badly (14 to 287 rounds on maps where 1 to 8 were enough), so the
// potentials are the shortest paths in the residual network from a root
// joined to every terminal at cost 0, by Bellman-Ford: they priced as well as
// capacity scaling's. Capacity scaling itself clears an array the size of its
// graph on each search, one per residue: 0.8 s a solve at 151,000 residues,
// where network simplex and Bellman-Ford take 0.16 s. Returns false without
// an optimum.
bool solve_links(const terminal_links& in, const std::vector<long long>& supply, std::vector<long long>* flow,
                 std::vector<long long>* potential) {
  using graph = lemon::SmartDigraph;
  const int terminals = static_cast<int>(supply.size());
  graph network;
  network.reserveNode(terminals);
  network.reserveArc(static_cast<int>(2 * in.links.size()));
  for (int t = 0; t < terminals; ++t) network.addNode();
  graph::ArcMap<long long> cost(network);
  graph::NodeMap<long long> node_supply(network);
  for (int t = 0; t < terminals; ++t) node_supply[network.nodeFromId(t)] = supply[t];
  // Link k is arcs 2k (from -> to) and 2k + 1 (to -> from).
  for (const terminal_link& link : in.links) {
    const graph::Node a = network.nodeFromId(link.from), b = network.nodeFromId(link.to);
    cost[network.addArc(a, b)] = link.cost;
    cost[network.addArc(b, a)] = link.cost;
  }
  {
    lemon::NetworkSimplex<graph, long long, long long> solver(network);
    solver.costMap(cost).supplyMap(node_supply);
    // Candidate lists measured faster than block search on the maps with
    // most residues (28,000 at 480 x 640: 155 against 196 ms for the whole
    // unwrap; 151,000 at 4096 x 4096: 2.8 against 4.1 s) and alike elsewhere.
    if (solver.run(solver.CANDIDATE_LIST) != solver.OPTIMAL) return false;
    flow->resize(in.links.size());
    for (size_t k = 0; k < in.links.size(); ++k)
      (*flow)[k] = solver.flow(network.arcFromId(static_cast<int>(2 * k))) -
                   solver.flow(network.arcFromId(static_cast<int>(2 * k + 1)));
  }

  // The residual network: every link both ways at its cost, and against the
  // flow at minus its cost, and the root (node `terminals`).
  graph residual;
  residual.reserveNode(terminals + 1);
  residual.reserveArc(static_cast<int>(3 * in.links.size()) + terminals);
  for (int t = 0; t <= terminals; ++t) residual.addNode();
  graph::ArcMap<long long> residual_cost(residual);
  for (size_t k = 0; k < in.links.size(); ++k) {
    const terminal_link& link = in.links[k];
    const graph::Node a = residual.nodeFromId(link.from), b = residual.nodeFromId(link.to);
    residual_cost[residual.addArc(a, b)] = link.cost;
    residual_cost[residual.addArc(b, a)] = link.cost;
    if ((*flow)[k] > 0) residual_cost[residual.addArc(b, a)] = -link.cost;
    if ((*flow)[k] < 0) residual_cost[residual.addArc(a, b)] = -link.cost;
  }
  const graph::Node root = residual.nodeFromId(terminals);
  for (int t = 0; t < terminals; ++t) residual_cost[residual.addArc(root, residual.nodeFromId(t))] = 0;
  lemon::BellmanFord<graph, graph::ArcMap<long long>> paths(residual, residual_cost);
  paths.init();
  paths.addSource(root);
  if (!paths.checkedStart()) return false;  // a negative cycle: the flow was not optimal
  potential->resize(terminals);
  for (int t = 0; t < terminals; ++t) (*potential)[t] = paths.dist(residual.nodeFromId(t));
  return true;
}

// Solves the flow over the whole network of loops by LEMON's capacity
// scaling and carries it onto the gradients: for maps where residues are so
// dense that links between them would be as many as the network's arcs.
bool solve_whole_network(const loop_network& net, gradient_field& g) {
  using graph = lemon::SmartDigraph;
  graph network;
  network.reserveNode(net.nodes);
  network.reserveArc(static_cast<int>(net.arcs.size()));
  for (int v = 0; v < net.nodes; ++v) network.addNode();
  graph::ArcMap<long long> cost(network);
  graph::NodeMap<long long> supply(network);
  for (int u = 0; u < net.nodes; ++u) {
    supply[network.nodeFromId(u)] = net.supply[u];
    for (int a = net.first_out[u]; a < net.first_out[u + 1]; ++a)
      cost[network.addArc(network.nodeFromId(u), network.nodeFromId(net.arcs[a].head))] = net.arcs[a].cost;
  }
  lemon::CapacityScaling<graph, long long, long long> solver(network);
  solver.costMap(cost).supplyMap(supply);
  if (solver.run() != solver.OPTIMAL) return false;
  // Arc ids follow the arcs' order, so arc a is LEMON's arc a.
  for (int a = 0; a < static_cast<int>(net.arcs.size()); ++a) {
    const long long f = solver.flow(network.arcFromId(a));
    const int code = net.code_of(a);
    if (f != 0) g.turns[arc_gradient(code)] += static_cast<int>(f * arc_turn(code));
  }
  return true;
}

// Solves for the corrections. The loop network's optimal flow decomposes
// into paths between terminals, each no cheaper than the shortest path
// between its ends, so it is the optimal flow over links between terminals
// that cost their shortest paths. LEMON solves that flow over a few links,
// those between neighbouring cells; then one sweep of shortest paths from
// every terminal, each starting at its potential, prices every pair of
// terminals at once: a terminal reached below its own potential is the end
// of a link with a negative reduced cost, which is added before solving
// again. When no terminal is reached below its potential, the potentials are
// feasible for every pair, so the flow is optimal for the whole network.
// Returns false without an optimum.
bool solve_flow(const loop_network& net, gradient_field& g, int* rounds, bool* whole_network) {
  std::vector<int> terminal_node;
  std::vector<long long> supply;
  for (int v = 0; v < net.nodes; ++v)
    if (net.supply[v] != 0 || v == net.ground) terminal_node.push_back(v), supply.push_back(net.supply[v]);
  const int terminals = static_cast<int>(terminal_node.size());
  if (terminals >= kDenseResidues * net.nodes) {
    *rounds = 1, *whole_network = true;
    return solve_whole_network(net, g);
  }

  network_paths cells, pricing;
  grow_network_paths(net, terminal_node, std::vector<long long>(terminals, 0), &cells);
  terminal_links links;
  add_cell_links(net, cells, terminals, &links);

  std::vector<long long> flow, potential, priced_at;
  for (*rounds = 1;; ++*rounds) {
    // Each round adds links strictly cheaper than any the pair had, so the
    // rounds end; a few have always been enough.
    if (*rounds > kMaxPricingRounds || !solve_links(links, supply, &flow, &potential)) return false;
    // After the first round, the sweeps start from the last ones' paths.
    if (*rounds == 1)
      grow_network_paths(net, terminal_node, potential, &pricing);
    else
      regrow_network_paths(net, terminal_node, priced_at, potential, &pricing);
    priced_at = potential;
    bool optimal = true;
    for (int t = 0; t < terminals; ++t) {
      const int v = terminal_node[t];
      if (pricing.at[v].dist >= potential[t]) continue;
      optimal = false;
      terminal_link link;
      link.from = pricing.at[v].origin, link.to = t;
      link.cost = pricing.at[v].dist - potential[link.from];
      const size_t end = links.path_codes.size();
      for (int u = v, code; pricing.at[u].pred != -1; links.path_codes.push_back(code))
        u = previous_on_path(net, pricing.at[u].pred, &code);
      link.path_begin = end, link.path_end = links.path_codes.size();
      links.links.push_back(link);
    }
    if (optimal) break;
  }

  // Each link's flow, carried along its path.
  const auto carry = [&](int code, long long f) { g.turns[arc_gradient(code)] += static_cast<int>(f * arc_turn(code)); };
  for (size_t k = 0; k < flow.size(); ++k) {
    const long long f = flow[k];
    if (f == 0) continue;
    const terminal_link& link = links.links[k];
    if (link.via_arc < 0) {
      for (size_t p = link.path_begin; p < link.path_end; ++p) carry(links.path_codes[p], f);
      continue;
    }
    // Out of from's cell along its paths, across the boundary, and into to's against them.
    int code;
    for (int u = net.tail(link.via_arc); cells.at[u].pred != -1; carry(code, f)) u = previous_on_path(net, cells.at[u].pred, &code);
    carry(net.code_of(link.via_arc), f);
    for (int u = net.arcs[link.via_arc].head; cells.at[u].pred != -1; carry(code, -f))
      u = previous_on_path(net, cells.at[u].pred, &code);
  }
  return true;
}

// Sums the corrected gradients from the first pixel of each group of valid
// pixels and snaps the wrapped phase onto the sum. Returns the number of
// groups. Where every pixel is valid the corrected gradients are free of curl
// on every loop, so any path gives the same sum: down the first column and
// along each row. Otherwise the sum spreads breadth first through each group.
int integrate(const gradient_field& g, const float* psi, const unsigned char* valid, float* out) {
  const int rows = g.rows, cols = g.cols;
  const size_t n = g.pixels();
  const auto step_x = [&](size_t i) { return g.wrapped[i] + kTwoPi * g.turns[i]; };
  const auto step_y = [&](size_t i) { return g.wrapped[n + i] + kTwoPi * g.turns[n + i]; };
  const auto snap = [&](size_t i, double phase) {
    out[i] = static_cast<float>(psi[i] + kTwoPi * std::round((phase - psi[i]) / kTwoPi));
  };
  if (!valid || std::all_of(valid, valid + n, [](unsigned char v) { return v != 0; })) {
    double first = psi[0];
    for (int r = 0; r < rows; ++r) {
      const size_t row = static_cast<size_t>(r) * cols;
      if (r > 0) first += step_y(row - cols);
      double phase = first;
      snap(row, phase);
      for (int c = 1; c < cols; ++c) phase += step_x(row + c - 1), snap(row + c, phase);
    }
    return 1;
  }

  host_vector<double> phase(n, 0.0);
  host_vector<unsigned char> reached(n, 0);
  host_vector<int> queue;
  queue.reserve(n);
  int regions = 0;
  for (size_t seed = 0; seed < n; ++seed) {
    if (reached[seed] || !valid[seed]) continue;
    ++regions;
    reached[seed] = 1;
    phase[seed] = psi[seed];
    queue.assign(1, static_cast<int>(seed));
    for (size_t head = 0; head < queue.size(); ++head) {
      const size_t i = static_cast<size_t>(queue[head]);
      const int r = static_cast<int>(i / cols), c = static_cast<int>(i % cols);
      const auto visit = [&](size_t j, double step) {
        if (reached[j] || !valid[j]) return;
        reached[j] = 1;
        phase[j] = phase[i] + step;
        queue.push_back(static_cast<int>(j));
      };
      if (c + 1 < cols) visit(i + 1, step_x(i));
      if (c > 0) visit(i - 1, -step_x(i - 1));
      if (r + 1 < rows) visit(i + cols, step_y(i));
      if (r > 0) visit(i - cols, -step_y(i - cols));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!valid[i])
      out[i] = std::numeric_limits<float>::quiet_NaN();
    else
      snap(i, phase[i]);
  }
  return regions;
}

engine_status unwrap_mcf_checked(const float* wrapped, const unsigned char* valid, const float* weights, int rows,
                                 int cols, float* out, mcf_report* report) {
  const auto start = std::chrono::steady_clock::now();
  *report = mcf_report();
  const size_t n = static_cast<size_t>(rows) * cols;
  // Gradients are numbered with ints, two arcs each.
  if (n > static_cast<size_t>(INT_MAX) / 4)
    return PHASE_FAILURE(failure_kind::unsupported, "the minimum-cost flow takes maps of at most " +
                                                        std::to_string(INT_MAX / 4) + " pixels");
  host_vector<float> zeroed;
  const float* psi = wrapped;
  if (valid) {
    zeroed.assign(wrapped, wrapped + n);
    for (size_t i = 0; i < n; ++i)
      if (!valid[i]) zeroed[i] = 0.0f;
    psi = zeroed.data();
  }

  // Without weights of the user's, the flow weighs each gradient by the
  // quality of the data around it.
  host_vector<float> derived;
  if (!weights) {
    derived.resize(n);
    derive_quality_weights(wrapped, valid, rows, cols, derived.data());
    weights = derived.data();
  }

  gradient_field g;
  g.rows = rows, g.cols = cols;
  g.wrapped.assign(2 * n, 0.0f), g.cost.assign(2 * n, 0), g.turns.assign(2 * n, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      if (c + 1 < cols) g.wrapped[i] = wrap_to_pi(psi[i + 1] - psi[i]);
      if (r + 1 < rows) g.wrapped[n + i] = wrap_to_pi(psi[i + cols] - psi[i]);
    }
  const bool consistency = !derived.empty();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      if (c + 1 < cols) g.cost[i] = derived_or_given_cost(g, valid, weights, consistency, r, c, false);
      if (r + 1 < rows) g.cost[n + i] = derived_or_given_cost(g, valid, weights, consistency, r, c, true);
    }

  // Residues: the supplies, and the count reported (loops of valid pixels only).
  host_vector<signed char> residue(static_cast<size_t>(std::max(rows - 1, 0)) * std::max(cols - 1, 0));
  bool any = false;
  const auto pixel_valid = [&](int r, int c) { return !valid || valid[static_cast<size_t>(r) * cols + c]; };
  for (int r = 0; r + 1 < rows; ++r)
    for (int c = 0; c + 1 < cols; ++c) {
      const int q = loop_residue(g, r, c);
      residue[static_cast<size_t>(r) * (cols - 1) + c] = static_cast<signed char>(q);
      any = any || q != 0;
      const bool all_valid = pixel_valid(r, c) && pixel_valid(r, c + 1) && pixel_valid(r + 1, c) && pixel_valid(r + 1, c + 1);
      report->residues += all_valid && q != 0;
    }
  if (any) {
    const loop_network net = build_loop_network(rows, cols, g.cost, residue);
    if (!solve_flow(net, g, &report->rounds, &report->whole_network))
      return PHASE_FAILURE(failure_kind::unsupported, "the minimum-cost flow found no optimal solution");
    for (size_t k = 0; k < 2 * n; ++k)
      if (g.turns[k] != 0) ++report->corrections, report->cost += static_cast<long long>(g.cost[k]) * std::abs(g.turns[k]);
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
