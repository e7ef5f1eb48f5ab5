// The minimum-cost-flow method: cuts known by hand on tiny maps, and the
// cost of its flow against an independent minimum-cost-flow solve.
#include <gtest/gtest.h>

#include <lemon/network_simplex.h>
#include <lemon/list_graph.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "solve/mcf_unwrap.h"
#include "solve/pixel_inputs.h"
#include "solve/quality_weights.h"
#include "synthetic_phase.h"
#include "test_support.h"

namespace {

const double kPi = 3.14159265358979323846;

double wrap_d(double d) { return std::remainder(d, 2 * kPi); }

// Wrapped phase with a vortex of +1 turn around each of plus and of -1 turn
// around each of minus, given as (row, col) of points inside 2x2 loops.
std::vector<float> vortices(int rows, int cols, const std::vector<std::pair<double, double>>& plus,
                            const std::vector<std::pair<double, double>>& minus) {
  std::vector<float> psi(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      double phase = 0.3 * x - 0.2 * y;
      for (const auto& p : plus) phase += std::atan2(y - p.first, x - p.second);
      for (const auto& m : minus) phase -= std::atan2(y - m.first, x - m.second);
      psi[y * cols + x] = static_cast<float>(wrap_d(phase));
    }
  return psi;
}

// The gradients of the result that differ from the wrapped ones, in turns,
// over edges between valid pixels; -1 when a change is not a whole turn.
struct cut {
  int edges = 0;
  long long cost = 0;
  bool whole_turns = true;
};

cut cut_of(const std::vector<float>& psi, const std::vector<float>& out, const std::vector<unsigned char>* valid,
           int rows, int cols) {
  cut c;
  const auto edge = [&](int a, int b) {
    if (valid && (!(*valid)[a] || !(*valid)[b])) return;
    const double change = (static_cast<double>(out[b]) - out[a]) - wrap_d(static_cast<double>(psi[b]) - psi[a]);
    const double turns = change / (2 * kPi);
    if (std::fabs(turns - std::round(turns)) > 1e-3) c.whole_turns = false;
    const long long k = std::llround(turns);
    if (k != 0) ++c.edges, c.cost += kMcfUnitCost * (k < 0 ? -k : k);
  };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      if (x + 1 < cols) edge(y * cols + x, y * cols + x + 1);
      if (y + 1 < rows) edge(y * cols + x, (y + 1) * cols + x);
    }
  return c;
}

TEST(MinimumCostFlow, CutsKnownByHand) {
  const int rows = 12, cols = 16;
  std::vector<unsigned char> hole(static_cast<size_t>(rows) * cols, 1);
  for (int y = 3; y <= 8; ++y)
    for (int x = 6; x <= 9; ++x) hole[y * cols + x] = 0;
  struct hand_case {
    const char* label;
    std::vector<std::pair<double, double>> plus, minus;
    const std::vector<unsigned char>* valid;
    size_t residues;
    long long cost;  // in unit costs: gradients crossed between valid pixels
  } cases[] = {
      // Loops (5, 6) and (5, 9): the cut crosses the 3 gradients between them,
      // not the 7 + 6 to the borders.
      {"dipole", {{5.5, 6.5}}, {{5.5, 9.5}}, nullptr, 2, 3},
      // Loop (5, 1) alone: its charge goes to the ground across the 2
      // gradients to the left border.
      {"one residue beside the border", {{5.5, 1.5}}, {}, nullptr, 1, 2},
      // Loops (5, 4) and (5, 11) with a masked hole between them: of the 7
      // gradients on the way, the 4 inside the hole are free.
      {"dipole across a masked hole", {{5.5, 4.5}}, {{5.5, 11.5}}, &hole, 2, 3},
  };
  for (const hand_case& c : cases) {
    std::vector<float> psi = vortices(rows, cols, c.plus, c.minus);
    if (c.valid)
      for (size_t i = 0; i < psi.size(); ++i)
        if (!(*c.valid)[i]) psi[i] = NAN;
    std::vector<float> out(psi.size());
    const std::vector<float> ones(psi.size(), 1.0f);
    mcf_report report;
    ASSERT_TRUE(unwrap_mcf(psi.data(), c.valid ? c.valid->data() : nullptr, ones.data(), rows, cols, out.data(), &report)
                    .ok())
        << c.label;
    EXPECT_EQ(report.residues, c.residues) << c.label;
    EXPECT_EQ(report.cost, c.cost * kMcfUnitCost) << c.label;
    EXPECT_EQ(report.regions, 1) << c.label;
    const cut found = cut_of(psi, out, c.valid, rows, cols);
    EXPECT_TRUE(found.whole_turns) << c.label;
    EXPECT_EQ(found.edges, c.cost) << c.label << ": only the cut's gradients change, by one turn each";
    EXPECT_EQ(found.cost, report.cost) << c.label;
    for (size_t i = 0; i < psi.size(); ++i) {
      if (c.valid && !(*c.valid)[i]) {
        EXPECT_TRUE(std::isnan(out[i])) << c.label;
        continue;
      }
      const double turns = (out[i] - psi[i]) / (2 * kPi);
      ASSERT_NEAR(turns, std::round(turns), 1e-4) << c.label << ": pixel " << i << " is off the wrapped value";
    }
  }
}

// The same network built here on its own (every loop a node, gradients
// beside invalid pixels as arcs of cost 0, costs as long long) and solved by
// another algorithm over the whole network, LEMON's network simplex: its
// optimal cost must equal the method's. With `derived`, the weights are the
// method's own derived ones, and each gradient's smaller weight takes its
// consistency factor, as the method's derived costs do.
long long independent_minimum_cost(const std::vector<float>& psi, const std::vector<float>& weight,
                                   const std::vector<unsigned char>* valid, int rows, int cols, bool derived) {
  lemon::ListDigraph g;
  std::vector<lemon::ListDigraph::Node> loop;
  for (int k = 0; k < (rows - 1) * (cols - 1); ++k) loop.push_back(g.addNode());
  const lemon::ListDigraph::Node earth = g.addNode();
  lemon::ListDigraph::ArcMap<long long> cost(g);
  lemon::ListDigraph::NodeMap<long long> supply(g, 0);
  const auto node = [&](int r, int c) { return r < 0 || c < 0 || r >= rows - 1 || c >= cols - 1 ? earth : loop[r * (cols - 1) + c]; };
  const auto both_ways = [&](lemon::ListDigraph::Node a, lemon::ListDigraph::Node b, long long unit) {
    if (a == b) return;
    cost[g.addArc(a, b)] = unit;
    cost[g.addArc(b, a)] = unit;
  };
  const auto usable = [&](int r, int c) { return r >= 0 && c >= 0 && r < rows && c < cols && (!valid || (*valid)[r * cols + c]); };
  // The wrapped difference from pixel (r, c) to (r + dr, c + dc).
  const auto difference = [&](int r, int c, int dr, int dc) {
    return wrap_to_pi(psi[(r + dr) * cols + c + dc] - psi[r * cols + c]);
  };
  const auto unit = [&](int r, int c, int dr, int dc) {
    if (!usable(r, c) || !usable(r + dr, c + dc)) return 0LL;
    float w = std::min(weight[r * cols + c], weight[(r + dr) * cols + c + dc]);
    if (derived && usable(r - dr, c - dc) && usable(r + 2 * dr, c + 2 * dc))
      w *= gradient_consistency(difference(r, c, dr, dc), difference(r - dr, c - dc, dr, dc),
                                difference(r + dr, c + dc, dr, dc));
    return static_cast<long long>(std::llround(kMcfUnitCost * w));
  };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c + 1 < cols; ++c) both_ways(node(r - 1, c), node(r, c), unit(r, c, 0, 1));
  for (int r = 0; r + 1 < rows; ++r)
    for (int c = 0; c < cols; ++c) both_ways(node(r, c - 1), node(r, c), unit(r, c, 1, 0));
  long long total = 0;
  for (int r = 0; r + 1 < rows; ++r)
    for (int c = 0; c + 1 < cols; ++c) {
      // Invalid pixels count as 0, as the method takes them.
      const auto at = [&](int y, int x) {
        const int i = y * cols + x;
        return valid && !(*valid)[i] ? 0.0 : static_cast<double>(psi[i]);
      };
      // Counter-clockwise in image coordinates: right, down, left, up.
      const double sum = wrap_d(at(r, c + 1) - at(r, c)) + wrap_d(at(r + 1, c + 1) - at(r, c + 1)) +
                         wrap_d(at(r + 1, c) - at(r + 1, c + 1)) + wrap_d(at(r, c) - at(r + 1, c));
      const long long q = std::llround(sum / (2 * kPi));
      supply[node(r, c)] = -q;
      total += q;
    }
  supply[earth] = total;
  lemon::NetworkSimplex<lemon::ListDigraph, long long, long long> solver(g);
  solver.costMap(cost).supplyMap(supply);
  EXPECT_EQ(solver.run(), solver.OPTIMAL);
  return solver.totalCost();
}

TEST(MinimumCostFlow, SparseResiduesOnALargeMapTakeTheShortCutToo) {
  // Two residues among 40,000 loops.
  const int rows = 201, cols = 201;
  const std::vector<float> psi = vortices(rows, cols, {{100.5, 90.5}}, {{100.5, 95.5}});
  std::vector<float> out(psi.size());
  const std::vector<float> ones(psi.size(), 1.0f);
  mcf_report report;
  ASSERT_TRUE(unwrap_mcf(psi.data(), nullptr, ones.data(), rows, cols, out.data(), &report).ok());
  EXPECT_EQ(report.residues, 2u);
  EXPECT_EQ(report.cost, 5 * kMcfUnitCost);
  const cut found = cut_of(psi, out, nullptr, rows, cols);
  EXPECT_TRUE(found.whole_turns);
  EXPECT_EQ(found.edges, 5);
}

// The flow is solved over links between residues and priced over every
// other pair, or, where residues are dense, over the whole network; these
// maps are noisy and steep enough that the first links are not enough, so
// the pricing has to find the rest, and the noisiest take the whole network.
TEST(MinimumCostFlow, CostIsTheMinimumOfAnIndependentSolve) {
  enum weighting { unit, random, derived };
  struct flow_case {
    const char* label;
    int rows, cols;
    float slope, noise;
    weighting weights;
    bool zero_weight_band, hole;
  } cases[] = {
      {"small, unit weights", 14, 17, 9.0f, 0.9f, unit, false, false},
      {"small, random weights", 14, 17, 9.0f, 0.9f, random, false, false},
      {"steep, unit weights", 48, 61, 60.0f, 0.8f, unit, false, false},
      // Residues in a tenth to a sixth of the loops: solved over links.
      {"steep, sparser residues, unit weights", 64, 81, 30.0f, 0.7f, unit, false, false},
      {"steep, sparser residues, derived weights", 80, 100, 45.0f, 0.5f, derived, false, false},
      {"steep, sparser residues, random weights and a hole", 80, 100, 45.0f, 0.5f, random, false, true},
      {"steep, weights derived from the data", 48, 61, 60.0f, 0.8f, derived, false, false},
      {"steep, random weights with a band of weight 0", 48, 61, 60.0f, 0.8f, random, true, false},
      {"steep, a hole of invalid pixels", 48, 61, 60.0f, 0.8f, unit, false, true},
      {"steep, derived weights and a hole", 40, 57, 45.0f, 1.0f, derived, false, true},
      {"steep, random weights and a hole", 40, 57, 45.0f, 1.0f, random, false, true},
      // Residues in a third of the loops: solved over the whole network.
      {"pure noise, derived weights", 30, 37, 0.0f, 3.0f, derived, false, false},
      {"pure noise, random weights and a hole", 30, 37, 0.0f, 3.0f, random, false, true},
  };
  int most_rounds = 0, whole_networks = 0;
  for (const flow_case& c : cases) {
    const std::vector<float> truth = synthetic_surface(c.rows, c.cols, c.slope);
    std::vector<unsigned char> valid(truth.size(), 1);
    if (c.hole)
      for (int y = c.rows / 3; y < c.rows / 2; ++y)
        for (int x = c.cols / 4; x < c.cols / 2; ++x) valid[y * c.cols + x] = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
      std::mt19937 rng(seed);
      std::normal_distribution<float> noise(0.0f, c.noise);
      std::uniform_real_distribution<float> quality(0.0f, 1.0f);
      std::vector<float> noisy = truth, weights(truth.size(), 1.0f);
      for (float& v : noisy) v += noise(rng);
      if (c.weights == random)
        for (float& w : weights) w = quality(rng);
      if (c.zero_weight_band)
        for (int y = 0; y < c.rows; ++y)
          for (int x = c.cols / 2; x < c.cols / 2 + 3; ++x) weights[y * c.cols + x] = 0.0f;
      std::vector<float> psi = wrap_phases(noisy);
      for (size_t i = 0; i < psi.size(); ++i)
        if (!valid[i]) psi[i] = NAN;
      const std::vector<unsigned char>* mask = c.hole ? &valid : nullptr;
      // Derived weights are made inside the method; the check makes the same.
      if (c.weights == derived) derive_quality_weights(psi.data(), mask ? mask->data() : nullptr, c.rows, c.cols, weights.data());
      std::vector<float> out(psi.size());
      mcf_report report;
      ASSERT_TRUE(unwrap_mcf(psi.data(), mask ? mask->data() : nullptr, c.weights == derived ? nullptr : weights.data(),
                             c.rows, c.cols, out.data(), &report)
                      .ok())
          << c.label;
      ASSERT_GT(report.residues, 4u) << c.label << ", seed " << seed << ": the map should be hard";
      EXPECT_EQ(report.cost, independent_minimum_cost(psi, weights, mask, c.rows, c.cols, c.weights == derived))
          << c.label << ", seed " << seed;
      most_rounds = std::max(most_rounds, report.rounds);
      whole_networks += report.whole_network;
      if (c.weights == unit) {
        const cut found = cut_of(psi, out, mask, c.rows, c.cols);
        EXPECT_TRUE(found.whole_turns) << c.label;
        EXPECT_EQ(found.cost, report.cost) << c.label << ", seed " << seed << ": the result carries the flow's corrections";
      }
    }
  }
  EXPECT_GT(most_rounds, 1) << "no case needed links beyond the first, so the pricing went untested";
  EXPECT_GT(whole_networks, 0) << "no case was dense enough to be solved over the whole network";
}

TEST(MinimumCostFlow, SeparateRegionsEachKeepTheirOwnConstant) {
  // Two ramps side by side, split by a masked column: each region starts at
  // its own first pixel's wrapped value.
  const int rows = 6, cols = 21;
  std::vector<float> truth(static_cast<size_t>(rows) * cols);
  std::vector<unsigned char> valid(truth.size(), 1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      truth[y * cols + x] = static_cast<float>(x < 10 ? 1.1 * x : 20.0 - 0.9 * x);
      if (x == 10) valid[y * cols + x] = 0;
    }
  std::vector<float> psi = wrap_phases(truth);
  std::vector<float> out(psi.size());
  mcf_report report;
  ASSERT_TRUE(unwrap_mcf(psi.data(), valid.data(), nullptr, rows, cols, out.data(), &report).ok());
  EXPECT_EQ(report.regions, 2);
  EXPECT_FLOAT_EQ(out[0], psi[0]);
  EXPECT_FLOAT_EQ(out[11], psi[11]);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const size_t i = static_cast<size_t>(y) * cols + x;
      if (!valid[i]) continue;
      const float start = x < 10 ? truth[0] - psi[0] : truth[11] - psi[11];
      EXPECT_NEAR(out[i] + start, truth[i], 1e-4) << "pixel " << y << ", " << x;
    }
}

}  // namespace

namespace {

TEST(QualityWeights, OneOnAPlaneAndLowWhereTheDifferencesScatter) {
  // A tilted plane, wrapped, with noise added to its right half only, and a
  // hole whose pixels must not lower their neighbours' weights.
  const int rows = 20, cols = 30;
  std::vector<float> phase(static_cast<size_t>(rows) * cols);
  std::vector<unsigned char> valid(phase.size(), 1);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.8f);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      phase[y * cols + x] = 1.3f * x - 0.7f * y + (x >= 15 ? noise(rng) : 0.0f);
      if (y >= 8 && y < 11 && x >= 4 && x < 7) valid[y * cols + x] = 0;
    }
  std::vector<float> psi = wrap_phases(phase);
  for (size_t i = 0; i < psi.size(); ++i)
    if (!valid[i]) psi[i] = NAN;
  std::vector<float> w(psi.size());
  derive_quality_weights(psi.data(), valid.data(), rows, cols, w.data());
  double noisy_mean = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const float v = w[y * cols + x];
      ASSERT_TRUE(v > 0.0f && v <= 1.0f) << "pixel " << y << ", " << x << " weighs " << v;
      // Inside the clean half, away from the noise, the last column and row
      // (whose differences count as 0) and the hole, the plane weighs 1.
      if (x >= 1 && x <= 12 && y >= 1 && y <= rows - 3) {
        EXPECT_NEAR(v, 1.0f, 1e-5) << "pixel " << y << ", " << x;
      }
      if (x >= 17 && x <= cols - 3) noisy_mean += v / ((cols - 19) * rows);
    }
  EXPECT_LT(noisy_mean, 0.5) << "noise of 0.8 rad should halve the weights at least";
}

// A gradient in line with its neighbours keeps its cost; one half a turn off
// them keeps half; neighbours on the far side of +-pi count as the near
// neighbours they are.
TEST(QualityWeights, GradientConsistencyHalvesTheCostOfAGradientHalfATurnOff) {
  const float pi = 3.14159265f;
  const struct {
    float d, before, after, expected;
  } cases[] = {
      {1.0f, 1.0f, 1.0f, 1.0f},
      {pi, 0.0f, 0.0f, 0.5f},
      {-pi + 0.2f, 0.2f, 0.2f, 0.5f},
      {0.6f, 0.2f, 1.0f, 1.0f},                            // a steady bend averages out
      {3.0f, -3.0f, -3.0f, 1.0f - 0.5f * (2 * pi - 6.0f) / pi},  // 0.28 rad apart across pi
      {0.0f, 1.0f, -1.0f, 1.0f},
      {0.0f, 1.0f, 1.0f, 1.0f - 0.5f / pi},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(gradient_consistency(c.d, c.before, c.after), c.expected, 1e-5) << c.d << " between " << c.before
                                                                               << " and " << c.after;
}

// On a parabola along the rows, phi = a x^2, the x differences in a window
// are a (2x - 1), a (2x + 1) and a (2x + 3): a deviation of a sqrt(8 / 3);
// the second differences along the row and both diagonals are 2a, and 0
// down the column: a spread of 2a sqrt(3), of which a fifth counts. And the
// shortcut for maps without a mask gives the general path's weights.
TEST(QualityWeights, FirstDifferencesSpreadAndSecondDifferencesBend) {
  const int rows = 9, cols = 30;
  const float a = 0.05f;
  std::vector<float> phase(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) phase[y * cols + x] = a * x * x;
  const std::vector<float> psi = wrap_phases(phase);
  std::vector<float> w(psi.size());
  derive_quality_weights(psi.data(), nullptr, rows, cols, w.data());
  const float expected = std::exp(-(a * std::sqrt(8.0f / 3.0f) + 0.2f * 2.0f * a * std::sqrt(3.0f)));
  for (int y = 2; y < rows - 2; ++y)
    for (int x = 2; x < cols - 3; ++x) EXPECT_NEAR(w[y * cols + x], expected, 2e-5) << "pixel " << y << ", " << x;

  // A map without a mask takes a shortcut over its inner pixels; with a mask
  // of ones every pixel goes the general way. On a noisy map they agree.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.7f);
  std::vector<float> noisy = phase;
  for (float& v : noisy) v += noise(rng);
  const std::vector<float> noisy_psi = wrap_phases(noisy);
  const std::vector<unsigned char> all_valid(psi.size(), 1);
  std::vector<float> shortcut(psi.size()), general(psi.size());
  derive_quality_weights(noisy_psi.data(), nullptr, rows, cols, shortcut.data());
  derive_quality_weights(noisy_psi.data(), all_valid.data(), rows, cols, general.data());
  for (size_t i = 0; i < psi.size(); ++i) ASSERT_FLOAT_EQ(shortcut[i], general[i]) << "pixel " << i;
}

}  // namespace
