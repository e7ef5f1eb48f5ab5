// The minimum-cost flow over the loop network, where each way across a
// gradient costs differently: its total cost against LEMON's network
// simplex over a network built here on its own, and every loop left free of
// curl by the turns it returns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "loop_flow_oracle.h"
#include "solve/flow/loop_network.h"
#include "solve/flow/network_flow.h"

namespace {

// The independent solve, from the costs the flow was given.
long long independent_minimum_cost(int rows, int cols, const gradient_costs& cost,
                                   const host_vector<signed char>& residue) {
  return minimum_cost_over_loops(
      rows, cols,
      [&](size_t k, int turn) -> long long { return cost[2 * k] == kFreeGradient ? 0 : cost[2 * k + (turn < 0)]; },
      [&](int r, int c) -> long long { return residue[static_cast<size_t>(r) * (cols - 1) + c]; });
}

struct flow_case {
  const char* label;
  int rows, cols;
  double residue_share;   // of the loops
  int add_low, add_high;  // the range of a turn added's cost
  int take_low, take_high;
  bool free_block;        // a block of free gradients, as around invalid pixels
  bool mostly_free = false;  // three gradients in four free, so that loops are joined into groups
  unsigned seeds = 8;
};

TEST(NetworkFlow, CostIsTheMinimumOfAnIndependentSolveWhenEachWayCostsItsOwn) {
  const flow_case cases[] = {
      {"sparse residues, costs 0 to 200 each way", 30, 41, 0.03, 0, 200, 0, 200, false},
      {"sparse residues and a free block", 30, 41, 0.03, 0, 200, 0, 200, true},
      // Turns one way cheap and the other dear: regions that give a terminal no
      // way out, or in, are common.
      {"lopsided costs", 30, 41, 0.05, 0, 10, 150, 200, false},
      {"lopsided costs, a few residues", 40, 51, 0.01, 0, 5, 180, 200, false},
      // Twenty seeds: the pricing of only the pairs whose potentials moved
      // finds a pair below zero out of a moved terminal into one that did
      // not at the 19th.
      {"lopsided costs and a free block", 30, 41, 0.05, 0, 10, 150, 200, true, false, 20},
      {"dense residues: the whole network", 20, 27, 0.3, 0, 200, 0, 200, false},
      {"mostly free gradients: loops joined into groups", 30, 41, 0.05, 0, 10, 150, 200, false, true},
      // Paths too dear for network simplex to count in 32 bits.
      {"dear costs: solved in 64 bits", 100, 121, 0.08, 30000, 65000, 30000, 65000, false},
  };
  int most_rounds = 0, whole_networks = 0, wide_solves = 0, local_solves = 0, local_pricings = 0;
  for (const flow_case& c : cases) {
    const size_t n = static_cast<size_t>(c.rows) * c.cols;
    for (unsigned seed = 1; seed <= c.seeds; ++seed) {
      std::mt19937 rng(seed);
      std::uniform_int_distribution<int> add(c.add_low, c.add_high), take(c.take_low, c.take_high);
      std::uniform_real_distribution<double> share(0.0, 1.0);
      gradient_costs cost(4 * n);
      for (size_t g = 0; g < 2 * n; ++g) cost[2 * g] = static_cast<turn_cost>(add(rng)), cost[2 * g + 1] = static_cast<turn_cost>(take(rng));
      if (c.free_block)
        for (int r = 8; r < 16; ++r)
          for (int x = 10; x < 20; ++x)
            for (size_t g : {static_cast<size_t>(r) * c.cols + x, n + static_cast<size_t>(r) * c.cols + x})
              cost[2 * g] = cost[2 * g + 1] = kFreeGradient;
      if (c.mostly_free)
        for (size_t g = 0; g < 2 * n; ++g)
          if (rng() % 4 != 0) cost[2 * g] = cost[2 * g + 1] = kFreeGradient;
      host_vector<signed char> residue(static_cast<size_t>(c.rows - 1) * (c.cols - 1), 0);
      for (signed char& q : residue)
        if (share(rng) < c.residue_share) q = rng() % 2 ? 1 : -1;

      const loop_network net = build_loop_network(c.rows, c.cols, cost, residue);
      host_vector<int> turns(2 * n, 0);
      network_flow_counts counts;
      flow_potentials potentials;
      ASSERT_TRUE(solve_network_flow(net, turns, &counts, 1, &potentials)) << c.label << ", seed " << seed;
      long long total = 0;
      for (size_t g = 0; g < 2 * n; ++g) {
        if (turns[g] == 0) continue;
        ASSERT_NE(cost[2 * g], kFreeGradient) << c.label << ": a free gradient took a turn";
        total += static_cast<long long>(cost[2 * g + (turns[g] < 0)]) * std::abs(turns[g]);
      }
      EXPECT_EQ(total, independent_minimum_cost(c.rows, c.cols, cost, residue)) << c.label << ", seed " << seed;
      // The optimum's potentials bound every flow's cost by exactly its own;
      // with the ground's raised beyond every path into it, they bound nothing.
      long long bound = 0;
      if (counts.whole_network) {
        EXPECT_FALSE(flow_cost_bound(net, potentials, &bound)) << c.label << ": no potentials from the whole network";
      } else {
        ASSERT_TRUE(flow_cost_bound(net, potentials, &bound)) << c.label << ", seed " << seed;
        EXPECT_EQ(bound * net.cost_unit, total) << c.label << ", seed " << seed;
        for (size_t t = 0; t < potentials.node.size(); ++t)
          if (potentials.node[t] == net.ground) potentials.potential[t] += 1000000000LL;
        if (potentials.node.size() > 1) {
          EXPECT_FALSE(flow_cost_bound(net, potentials, &bound)) << c.label << ", seed " << seed;
        }
      }
      if (!c.free_block && !c.mostly_free) {
        // Every loop's residue, with its gradients' turns, sums to nothing.
        for (int r = 0; r + 1 < c.rows; ++r)
          for (int x = 0; x + 1 < c.cols; ++x) {
            const size_t i = static_cast<size_t>(r) * c.cols + x;
            const int sum = residue[static_cast<size_t>(r) * (c.cols - 1) + x] + turns[i] + turns[n + i + 1] -
                            turns[i + c.cols] - turns[n + i];
            ASSERT_EQ(sum, 0) << c.label << ", seed " << seed << ": loop " << r << ", " << x;
          }
      }
      most_rounds = std::max(most_rounds, counts.rounds);
      whole_networks += counts.whole_network;
      wide_solves += counts.wide_solves;
      local_solves += counts.local_solves, local_pricings += counts.local_pricings;
    }
  }
  EXPECT_GT(most_rounds, 1) << "no case needed links beyond the first, so the pricing went untested";
  EXPECT_GT(whole_networks, 0) << "no case was dense enough to be solved over the whole network";
  EXPECT_GT(wide_solves, 0) << "no case was dear enough to be solved in 64 bits";
  EXPECT_GT(local_solves, 0) << "no round was solved again only near the links the pricing added";
  EXPECT_GT(local_pricings, 0) << "no round priced only the pairs whose potentials moved";
}

// Loops in `inside` walled off: every gradient between one of them and a
// loop outside (or the ground) costs `out` to cross outwards and `in` inwards.
void wall_off(int rows, int cols, const std::vector<int>& inside, int out, int in, gradient_costs* cost) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const int loop_cols = cols - 1;
  const auto is_inside = [&](int r, int c) {
    if (r < 0 || c < 0 || r >= rows - 1 || c >= loop_cols) return false;
    for (int k : inside)
      if (k == r * loop_cols + c) return true;
    return false;
  };
  // Gradient g with loop `plus` on its +1 side: flow from plus adds a turn.
  const auto set = [&](size_t g, bool plus_inside, bool minus_inside) {
    if (plus_inside == minus_inside) return;
    (*cost)[2 * g] = static_cast<short>(plus_inside ? out : in);
    (*cost)[2 * g + 1] = static_cast<short>(plus_inside ? in : out);
  };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c + 1 < cols; ++c) set(static_cast<size_t>(r) * cols + c, is_inside(r, c), is_inside(r - 1, c));
  for (int r = 0; r + 1 < rows; ++r)
    for (int c = 0; c < cols; ++c) set(n + static_cast<size_t>(r) * cols + c, is_inside(r, c - 1), is_inside(r, c));
}

// Networks built so that the links between neighbouring regions cannot carry
// the flow: a sink whose every way in is dear and every way out free lies in
// no other terminal's reach, and two sources walled in together link only to
// each other. The flow must still be the least.
TEST(NetworkFlow, TerminalsTheCellsLeaveUnlinkedAreJoinedAllTheSame) {
  const int rows = 21, cols = 21, loop_cols = cols - 1;
  const size_t n = static_cast<size_t>(rows) * cols;
  const auto loop = [&](int r, int c) { return r * loop_cols + c; };
  struct walled_case {
    const char* label;
    std::vector<int> inside, sources, sinks;
    bool repaired, ground_links;
  } cases[] = {
      {"a sink dear to enter", {loop(10, 10)}, {loop(10, 13)}, {loop(10, 10)}, true, false},
      {"two sources walled in together", {loop(10, 10), loop(10, 11)}, {loop(10, 10), loop(10, 11)},
       {loop(7, 10), loop(13, 11)}, false, true},
  };
  for (const walled_case& c : cases) {
    gradient_costs cost(4 * n, 50);
    wall_off(rows, cols, c.inside, c.sources.size() > 1 ? 1000 : 0, c.sources.size() > 1 ? 0 : 1000, &cost);
    host_vector<signed char> residue(static_cast<size_t>(rows - 1) * loop_cols, 0);
    for (int k : c.sources) residue[k] = -1;  // supply = -residue
    for (int k : c.sinks) residue[k] = 1;
    const loop_network net = build_loop_network(rows, cols, cost, residue);
    host_vector<int> turns(2 * n, 0);
    network_flow_counts counts;
    ASSERT_TRUE(solve_network_flow(net, turns, &counts)) << c.label;
    EXPECT_EQ(counts.repaired_terminals > 0, c.repaired) << c.label;
    EXPECT_EQ(counts.ground_links, c.ground_links) << c.label;
    long long total = 0;
    for (size_t g = 0; g < 2 * n; ++g)
      if (turns[g] != 0) total += static_cast<long long>(cost[2 * g + (turns[g] < 0)]) * std::abs(turns[g]);
    EXPECT_EQ(total, independent_minimum_cost(rows, cols, cost, residue)) << c.label;
  }
}

// On a network large enough that it is written, and the regions' links are
// found, in two halves side by side, the network, the flow, its rounds and
// its potentials are those of one thread, with and without a block of free
// gradients; and with links enough that rounds after the first solve over
// the nearly tight ones, the flow is still the least.
TEST(NetworkFlow, TwoThreadsGiveTheFlowOfOne) {
  const int rows = 300, cols = 301;
  const size_t n = static_cast<size_t>(rows) * cols;
  for (bool free_block : {false, true}) {
    std::mt19937 rng(7);
    // Costs of 100 a turn, give or take 1: many flows share the least cost,
    // and which one is found follows from the links and their order.
    std::uniform_int_distribution<int> skew(-1, 1);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    gradient_costs cost(4 * n);
    for (size_t g = 0; g < 2 * n; ++g) {
      const int by = skew(rng);
      cost[2 * g] = static_cast<turn_cost>(100 + by), cost[2 * g + 1] = static_cast<turn_cost>(100 - by);
    }
    if (free_block)
      for (int r = 140; r < 160; ++r)
        for (int x = 100; x < 200; ++x)
          for (size_t g : {static_cast<size_t>(r) * cols + x, n + static_cast<size_t>(r) * cols + x})
            cost[2 * g] = cost[2 * g + 1] = kFreeGradient;
    // Residues in pairs a loop or two apart, as noise makes them.
    const int loop_rows = rows - 1, loop_cols = cols - 1;
    host_vector<signed char> residue(static_cast<size_t>(loop_rows) * loop_cols, 0);
    for (int r = 0; r + 2 < loop_rows; ++r)
      for (int c = 0; c + 2 < loop_cols; ++c) {
        if (share(rng) >= 0.02) continue;
        const int sign = rng() % 2 ? 1 : -1, down = static_cast<int>(rng() % 3), right = 1 + static_cast<int>(rng() % 2);
        signed char& a = residue[static_cast<size_t>(r) * loop_cols + c];
        signed char& b = residue[static_cast<size_t>(r + down) * loop_cols + c + right];
        if (a == 0 && b == 0) a = static_cast<signed char>(sign), b = static_cast<signed char>(-sign);
      }
    const loop_network net = build_loop_network(rows, cols, cost, residue);
    ASSERT_GE(net.nodes, 1 << 16) << "too small to be split";
    const loop_network halves = build_loop_network(rows, cols, cost, residue, 2);
    ASSERT_EQ(halves.arcs.size(), net.arcs.size());
    for (size_t a = 0; a < net.arcs.size(); ++a)
      ASSERT_TRUE(halves.head(a) == net.head(a) && halves.arcs[a].cost == net.arcs[a].cost &&
                  halves.arcs[a].back_cost == net.arcs[a].back_cost)
          << "arc " << a;
    EXPECT_TRUE(halves.code == net.code);
    EXPECT_EQ(halves.max_cost, net.max_cost);
    host_vector<int> one(2 * n, 0), two(2 * n, 0);
    network_flow_counts counts_one, counts_two;
    flow_potentials potentials_one, potentials_two;
    ASSERT_TRUE(solve_network_flow(net, one, &counts_one, 1, &potentials_one));
    ASSERT_TRUE(solve_network_flow(net, two, &counts_two, 2, &potentials_two));
    EXPECT_FALSE(counts_one.whole_network);
    EXPECT_TRUE(one == two) << "free block " << free_block;
    EXPECT_EQ(counts_one.rounds, counts_two.rounds);
    EXPECT_GT(counts_one.rounds, 1) << "one round: links beyond the nearly tight went untried";
    long long total = 0;
    for (size_t g = 0; g < 2 * n; ++g)
      if (one[g] != 0) total += static_cast<long long>(cost[2 * g + (one[g] < 0)]) * std::abs(one[g]);
    EXPECT_EQ(total, independent_minimum_cost(rows, cols, cost, residue)) << "free block " << free_block;
    EXPECT_EQ(potentials_one.potential, potentials_two.potential);
  }
}

}  // namespace
