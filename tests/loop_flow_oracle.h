#pragma once
// The least total cost of whole-turn gradient corrections that leave every
// 2 x 2 loop of a rows x cols map free of curl, found by LEMON's network
// simplex over a network built here on its own: every loop a node, and the
// ground one more beyond the border. The tests of the flow check its cost
// against this.
#include <gtest/gtest.h>

#include <lemon/list_graph.h>
#include <lemon/network_simplex.h>

#include <cstddef>
#include <vector>

// turn_cost(k, turn): the cost of a turn added to (turn = +1) or taken off
// (-1) gradient k, numbered x then y (k = r cols + c, then rows cols + r
// cols + c), a free gradient 0. residue(r, c): the turns around loop (r, c).
// Gradient k counts +1 in the loop on one side and -1 in the other (loop
// (r, c) sums x(r, c) + y(r, c + 1) - x(r + 1, c) - y(r, c)); a unit of flow
// from its +1 side adds a turn to it, and the other way takes one off.
template <class TurnCost, class Residue>
long long minimum_cost_over_loops(int rows, int cols, TurnCost turn_cost, Residue residue) {
  const size_t n = static_cast<size_t>(rows) * cols;
  lemon::ListDigraph g;
  std::vector<lemon::ListDigraph::Node> loop;
  for (int k = 0; k < (rows - 1) * (cols - 1); ++k) loop.push_back(g.addNode());
  const lemon::ListDigraph::Node earth = g.addNode();
  lemon::ListDigraph::ArcMap<long long> cost(g);
  lemon::ListDigraph::NodeMap<long long> supply(g, 0);
  const auto node = [&](int r, int c) {
    return r < 0 || c < 0 || r >= rows - 1 || c >= cols - 1 ? earth : loop[r * (cols - 1) + c];
  };
  const auto across = [&](lemon::ListDigraph::Node plus, lemon::ListDigraph::Node minus, size_t k) {
    if (plus == minus) return;
    cost[g.addArc(plus, minus)] = turn_cost(k, +1);
    cost[g.addArc(minus, plus)] = turn_cost(k, -1);
  };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c + 1 < cols; ++c) across(node(r, c), node(r - 1, c), static_cast<size_t>(r) * cols + c);
  for (int r = 0; r + 1 < rows; ++r)
    for (int c = 0; c < cols; ++c) across(node(r, c - 1), node(r, c), n + static_cast<size_t>(r) * cols + c);
  long long total = 0;
  for (int r = 0; r + 1 < rows; ++r)
    for (int c = 0; c + 1 < cols; ++c) {
      const long long q = residue(r, c);
      supply[node(r, c)] = -q;
      total += q;
    }
  supply[earth] = total;
  lemon::NetworkSimplex<lemon::ListDigraph, long long, long long> solver(g);
  solver.costMap(cost).supplyMap(supply);
  EXPECT_EQ(solver.run(), solver.OPTIMAL);
  return solver.totalCost();
}
