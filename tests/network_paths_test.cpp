// Shortest paths through the loop network from many labelled sources, out
// of them and into them, against a plain Dijkstra over the same arcs: every
// label, and every path walked back to its source costing what its label
// says. Every arc costs differently each way.
#include <gtest/gtest.h>

#include <functional>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "solve/flow/loop_network.h"
#include "solve/flow/network_paths.h"

namespace {

// into: the cost of the paths from each node into a source, where flow
// crosses each arc the path is grown along the other way, at its back cost.
std::vector<long long> reference_distances(const loop_network& net, const std::vector<int>& sources,
                                           const std::vector<long long>& labels, bool into) {
  std::vector<long long> dist(net.nodes, kUnreached);
  using entry = std::pair<long long, int>;
  std::priority_queue<entry, std::vector<entry>, std::greater<entry>> queue;
  for (size_t s = 0; s < sources.size(); ++s)
    if (labels[s] < dist[sources[s]]) dist[sources[s]] = labels[s], queue.push({labels[s], sources[s]});
  while (!queue.empty()) {
    const auto [d, u] = queue.top();
    queue.pop();
    if (d != dist[u]) continue;
    for (int a = net.first_arc(u), end = net.first_arc(u + 1); a < end; ++a) {
      const int v = net.head(a);
      const long long step = into ? net.arcs[a].back_cost : net.arcs[a].cost;
      if (d + step < dist[v]) dist[v] = d + step, queue.push({dist[v], v});
    }
  }
  return dist;
}

// A node's record, from paths over the whole network or from those that reach few nodes.
network_paths::node_path record_of(const network_paths& paths, int v) { return paths.at(v); }
network_paths::node_path record_of(const bounded_paths& paths, int v) { return paths.at(v); }

// Every label as the reference has it, and every path walked back to its
// source costing what its label says. With a bound, labels from it on are to
// be left unreached.
template <class Paths>
void expect_dijkstra_paths(const loop_network& net, const std::vector<int>& sources,
                           const std::vector<long long>& at_labels, bool into, const Paths& paths,
                           const std::string& when, long long bound = kUnreached) {
  std::vector<long long> expected = reference_distances(net, sources, at_labels, into);
  for (long long& d : expected)
    if (d >= bound) d = kUnreached;
  for (int v = 0; v < net.nodes; ++v) {
    ASSERT_EQ(record_of(paths, v).dist, expected[v]) << when << ": node " << v;
    if (expected[v] == kUnreached) continue;
    long long walked = 0;
    int u = v, steps = 0;
    for (int code; record_of(paths, u).pred != -1 && steps <= net.nodes; ++steps) {
      const int before = previous_on_path(net, record_of(paths, u).pred, &code);
      bool found = false;
      for (int a = net.first_arc(before); a < net.first_arc(before + 1); ++a)
        if (net.code_of(a) == code && net.head(a) == u)
          walked += into ? net.arcs[a].back_cost : net.arcs[a].cost, found = true;
      ASSERT_TRUE(found) << when << ": node " << v << " walks an arc its neighbour does not have";
      u = before;
    }
    ASSERT_LE(steps, net.nodes) << when << ": node " << v << "'s path loops";
    const int origin = record_of(paths, v).origin;
    EXPECT_EQ(u, sources[origin]) << when << ": node " << v << "'s path ends off its source";
    EXPECT_EQ(at_labels[origin] + walked, record_of(paths, v).dist) << when << ": node " << v;
  }
}

struct network_case {
  const char* label;
  int rows, cols;
  enum { random_costs, free_gradients, mostly_free, hole, winding_channel } kind;
  bool expect_fallback;
  // Sources besides the ground: from one in 256 nodes, a round of sweeps
  // and then the ring of buckets for every label it left above its least.
  int sources = 9;
  bool expect_ring_to_finish = false;
  // With 32 bands a strip or more, the round runs in four strips of bands,
  // and the paths are the same on four threads as on one.
  int expect_strips = 1;
};

TEST(NetworkPaths, LabelsAndPathsMatchADijkstraOverTheSameArcs) {
  const network_case cases[] = {
      {"random costs 0 to 100", 31, 42, network_case::random_costs, false},
      // Bands of many segments, each swept only where it or one beside it changed.
      {"random costs across many columns", 25, 300, network_case::random_costs, false},
      {"many sources across many columns", 25, 300, network_case::random_costs, false, 60, true},
      {"many sources among free gradients", 40, 90, network_case::free_gradients, false, 30, true},
      {"many sources in strips of bands", 140, 60, network_case::random_costs, false, 60, true, 4},
      {"many sources in strips, among free gradients", 150, 40, network_case::free_gradients, false, 40, true, 4},
      {"free gradients as arcs of cost 0", 31, 42, network_case::free_gradients, false},
      {"mostly free gradients joining loops into groups", 31, 42, network_case::mostly_free, false},
      {"a hole of free gradients across many rows", 31, 42, network_case::hole, false},
      // A free channel (gradients of cost 0) winding up and down through dear
      // ones: each turn back needs half a round of sweeps, so the ring of
      // buckets finishes.
      {"a channel winding through dear gradients", 30, 130, network_case::winding_channel, true},
  };
  for (const network_case& c : cases) {
    const size_t pixels = static_cast<size_t>(c.rows) * c.cols;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> any_cost(0, 200);
    // Each turn's cost, by arc code: 2 g adds a turn to gradient g, 2 g + 1 takes one off.
    gradient_costs cost(4 * pixels);
    for (turn_cost& k : cost) k = static_cast<turn_cost>(any_cost(rng));
    const auto set = [&](size_t g, int both) { cost[2 * g] = cost[2 * g + 1] = static_cast<turn_cost>(both); };
    if (c.kind == network_case::free_gradients)
      for (size_t g = 0; g < 2 * pixels; ++g)
        if (rng() % 7 == 0) set(g, kFreeGradient);
    if (c.kind == network_case::mostly_free)
      for (size_t g = 0; g < 2 * pixels; ++g)
        if (rng() % 7 != 0) set(g, kFreeGradient);
    if (c.kind == network_case::hole)
      for (int r = 4; r < 26; ++r)
        for (int x = 10; x < 14 + r % 5; ++x)
          set(static_cast<size_t>(r) * c.cols + x, kFreeGradient), set(pixels + static_cast<size_t>(r) * c.cols + x, kFreeGradient);
    if (c.kind == network_case::winding_channel) {
      // Loops of columns 2, 6, 10, ... form vertical runs, joined alternately
      // at the bottom and the top; x-gradients lie between loop rows,
      // y-gradients between loop columns.
      for (size_t g = 0; g < 2 * pixels; ++g) set(g, 100);
      const int loop_rows = c.rows - 1;
      for (int x = 2, k = 0; x + 4 < c.cols - 1; x += 4, ++k) {
        for (int r = 2; r < loop_rows - 2; ++r) set(static_cast<size_t>(r) * c.cols + x, 0);  // down the run
        const int turn = k % 2 == 0 ? loop_rows - 3 : 2;
        for (int dx = 1; dx <= 4; ++dx) set(pixels + static_cast<size_t>(turn) * c.cols + x + dx, 0);  // across
      }
    }
    host_vector<signed char> residue(static_cast<size_t>(c.rows - 1) * (c.cols - 1), 0);
    const loop_network net = build_loop_network(c.rows, c.cols, cost, residue);
    std::vector<int> sources;
    std::vector<long long> labels;
    if (c.kind == network_case::winding_channel) {
      sources = {2 * (c.cols - 1) + 2};  // the channel's start
      labels = {0};
    } else {
      std::uniform_int_distribution<int> node(0, net.nodes - 1), label(-500, 500);
      for (int s = 0; s < c.sources; ++s) sources.push_back(node(rng)), labels.push_back(label(rng));
      sources.push_back(net.ground), labels.push_back(40);
    }

    for (bool into : {false, true}) {
    const std::string way = into ? "into the sources" : "out of the sources";
    const auto check = [&](const auto& paths, const std::vector<long long>& at_labels, const std::string& when,
                           long long bound = kUnreached) {
      expect_dijkstra_paths(net, sources, at_labels, into, paths, std::string(c.label) + ", " + when, bound);
    };
    network_paths paths;
    const network_sweep_counts counts = grow_network_paths(net, sources, labels, &paths, into);
    EXPECT_EQ(counts.bucket_fallback, c.expect_fallback) << c.label << ", " << way << ": " << counts.rounds << " rounds";
    if (c.expect_ring_to_finish) {
      EXPECT_EQ(counts.rounds, 1) << c.label << ", " << way;
      EXPECT_GT(counts.finished, 0u) << c.label << ", " << way;
    }
    EXPECT_EQ(counts.strips, c.expect_strips) << c.label << ", " << way;
    EXPECT_FALSE(counts.wide) << c.label << ", " << way << ": labels spanning 1000 fit 32 bits";
    check(paths, labels, way + ", grown");
    if (c.expect_strips > 1) {
      network_paths threaded;
      grow_network_paths(net, sources, labels, &threaded, into, 4);
      for (int v = 0; v < net.nodes; ++v) {
        const network_paths::node_path a = paths.at(v), b = threaded.at(v);
        ASSERT_TRUE(a.dist == b.dist && a.origin == b.origin && a.pred == b.pred)
            << c.label << ", " << way << ": node " << v << " differs on four threads";
      }
    }

    // Only the nodes below a bound, out of the sources, as the flow's
    // pricing asks; some sources start beyond it. Then again at new labels,
    // up and down, as between two solves of the flow, in the same paths,
    // which start again only where the first growth reached.
    if (!into) {
      bounded_paths below;
      const long long bound = c.kind == network_case::winding_channel ? 1500 : 150;
      grow_network_paths_below(net, sources, labels, bound, &below);
      check(below, labels, way + ", below " + std::to_string(bound), bound);
      std::vector<long long> moved = labels;
      for (size_t k = 0; k < moved.size(); ++k) moved[k] += k % 2 == 0 ? 237 : -129;
      grow_network_paths_below(net, sources, moved, bound, &below);
      check(below, moved, way + ", below " + std::to_string(bound) + " at new labels", bound);
    }
    }
  }
}

// Labels are held in 32 bits above the least source label where they fit:
// labels that span more, or paths that climb past it, are grown in 64 bits,
// with the same labels and paths as a Dijkstra's. Widened narrow labels are
// the labels they were.
TEST(NetworkPaths, LabelsBeyondThirtyTwoBitsAreGrownInSixtyFour) {
  const int rows = 40, cols = 60;
  const size_t pixels = static_cast<size_t>(rows) * cols;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> any_cost(1, 200);
  gradient_costs cost(4 * pixels);
  for (turn_cost& k : cost) k = static_cast<turn_cost>(any_cost(rng));
  host_vector<signed char> residue(static_cast<size_t>(rows - 1) * (cols - 1), 0);
  const loop_network net = build_loop_network(rows, cols, cost, residue);
  const int last_loop = net.ground - 1;
  struct wide_case {
    const char* label;
    std::vector<int> sources;
    std::vector<long long> labels;
    bool wide;
  };
  const wide_case cases[] = {
      {"labels spanning 2^32", {5, 900, net.ground}, {0, kNarrowSpan + 7, 40}, true},
      // The first loop's paths along the top row reach the span before the
      // last loop's reach them.
      {"paths climbing past 2^32 above the least label", {0, last_loop}, {kNarrowSpan - 5, 0}, true},
      {"labels far from 0 spanning little", {0, last_loop, net.ground}, {-(1LL << 40), 300 - (1LL << 40), 5 - (1LL << 40)}, false},
  };
  for (const wide_case& c : cases)
    for (bool into : {false, true}) {
      const std::string when = std::string(c.label) + (into ? ", into the sources" : ", out of the sources");
      network_paths paths;
      EXPECT_EQ(grow_network_paths(net, c.sources, c.labels, &paths, into).wide, c.wide) << when;
      EXPECT_EQ(paths.narrow.empty(), c.wide) << when;
      expect_dijkstra_paths(net, c.sources, c.labels, into, paths, when);
      if (c.wide) continue;
      network_paths widened = paths;
      widened.widen();
      ASSERT_TRUE(widened.narrow.empty() && widened.wide.size() == static_cast<size_t>(net.nodes)) << when;
      for (int v = 0; v < net.nodes; ++v) {
        const network_paths::node_path a = paths.at(v), b = widened.at(v);
        ASSERT_TRUE(a.dist == b.dist && a.origin == b.origin && a.pred == b.pred) << when << ": node " << v;
      }
    }
}

}  // namespace
