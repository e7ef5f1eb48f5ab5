// The minimum-cost-flow method: cuts known by hand on tiny maps, and the
// cost of its flow against an independent minimum-cost-flow solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/phase_math.h"
#include "loop_flow_oracle.h"
#include "solve/flow/gradient_references.h"
#include "solve/flow/mcf_unwrap.h"
#include "solve/flow/plane_snap.h"
#include "solve/flow/residues.h"
#include "solve/methods/pixel_inputs.h"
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
// optimal cost must equal the method's. With `derived`, the gradients are
// moved to their references and each turn costs by its gradient's skew, as
// the method's derived costs do, so each way across a gradient has a cost
// of its own.
long long independent_minimum_cost(const std::vector<float>& psi, const std::vector<float>& weight,
                                   const std::vector<unsigned char>* valid, int rows, int cols, bool derived) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const auto usable = [&](int r, int c) { return r >= 0 && c >= 0 && r < rows && c < cols && (!valid || (*valid)[r * cols + c]); };
  // Invalid pixels count as 0, as the method takes them.
  const auto at = [&](int r, int c) { return usable(r, c) ? psi[r * cols + c] : 0.0f; };
  // The gradients, x then y, and whether each lies between valid pixels.
  std::vector<float> d(2 * n, 0.0f), skew(2 * n, 0.0f);
  std::vector<unsigned char> present(2 * n, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      if (c + 1 < cols) d[i] = wrap_to_pi(at(r, c + 1) - at(r, c)), present[i] = usable(r, c) && usable(r, c + 1);
      if (r + 1 < rows) d[n + i] = wrap_to_pi(at(r + 1, c) - at(r, c)), present[n + i] = usable(r, c) && usable(r + 1, c);
    }
  if (derived) reference_gradients(rows, cols, present.data(), d.data(), skew.data());
  return minimum_cost_over_loops(
      rows, cols,
      // A turn added to (+1) or taken off (-1) gradient k, between pixels i and j.
      [&](size_t k, int turn) {
        if (!present[k]) return 0LL;
        const size_t i = k < n ? k : k - n, j = k < n ? i + 1 : i + cols;
        const float w = derived ? 1.0f + turn * skew[k] : std::min(weight[i], weight[j]);
        return static_cast<long long>(std::llround(kMcfUnitCost * w));
      },
      // The residue of loop (r, c).
      [&](int r, int c) -> long long {
        const size_t i = static_cast<size_t>(r) * cols + c;
        const double sum = static_cast<double>(d[i]) + d[n + i + 1] - d[i + cols] - d[n + i];
        return std::llround(sum / (2 * kPi));
      });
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
      {"steep, sparser residues, derived costs", 80, 100, 45.0f, 0.5f, derived, false, false},
      {"steep, sparser residues, random weights and a hole", 80, 100, 45.0f, 0.5f, random, false, true},
      {"steep, costs derived from the data", 48, 61, 60.0f, 0.8f, derived, false, false},
      {"steep, random weights with a band of weight 0", 48, 61, 60.0f, 0.8f, random, true, false},
      {"steep, a hole of invalid pixels", 48, 61, 60.0f, 0.8f, unit, false, true},
      {"steep, derived costs and a hole", 40, 57, 45.0f, 1.0f, derived, false, true},
      {"steep, random weights and a hole", 40, 57, 45.0f, 1.0f, random, false, true},
      // Residues in a third of the loops: solved over the whole network.
      {"pure noise, derived costs", 30, 37, 0.0f, 3.0f, derived, false, false},
      {"pure noise, random weights and a hole", 30, 37, 0.0f, 3.0f, random, false, true},
      // So many turns that the flow breaking the ties of its unit weights
      // is not proven to have the fewest, and is checked by a second solve.
      {"pure noise, unit weights, too many turns for the tie-break's bound", 260, 320, 0.0f, 3.0f, unit, false, false},
  };
  int most_rounds = 0, whole_networks = 0, ties_checked = 0;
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
      ties_checked += report.ties_checked;
      if (c.weights == unit) {
        const cut found = cut_of(psi, out, mask, c.rows, c.cols);
        EXPECT_TRUE(found.whole_turns) << c.label;
        EXPECT_EQ(found.cost, report.cost) << c.label << ", seed " << seed << ": the result carries the flow's corrections";
      }
    }
  }
  EXPECT_GT(most_rounds, 1) << "no case needed links beyond the first, so the pricing went untested";
  EXPECT_GT(whole_networks, 0) << "no case was dense enough to be solved over the whole network";
  EXPECT_GT(ties_checked, 0) << "no flow had too many turns for the tie-break's bound, so its check went untested";
}

// A plane rising 0.95 rad a column and 0.3 rad a row.
std::vector<float> tilt_of_about_one_radian(int rows, int cols) {
  std::vector<float> truth(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) truth[y * cols + x] = static_cast<float>(0.95 * x + 0.3 * y);
  return truth;
}

// A 1 rad/px tilt with noise of 0.7 rad and weights of 1: many flows share
// the fewest turns, since a cut can often take several routes of the same
// length, and the routes put different pixels a turn off. The flow the data
// favours is still one with the fewest turns, and puts nearly every pixel
// right; the one the plain costs gave put 13 and 12 of these 19,200 pixels
// on the wrong turn with seeds 1 and 3.
TEST(MinimumCostFlow, WeightsAllAlikeTakeTheFewestTurnsTheDataFavours) {
  const int rows = 120, cols = 160;
  const std::vector<float> truth = tilt_of_about_one_radian(rows, cols);
  const std::vector<float> ones(truth.size(), 1.0f);
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::vector<float> noisy = test_support::with_noise(truth, 0.7f, seed);
    const std::vector<float> psi = wrap_phases(noisy);
    std::vector<float> out(psi.size());
    mcf_report report;
    ASSERT_TRUE(unwrap_mcf(psi.data(), nullptr, ones.data(), rows, cols, out.data(), &report).ok());
    EXPECT_EQ(report.cost, independent_minimum_cost(psi, ones, nullptr, rows, cols, false)) << "seed " << seed;
    EXPECT_FALSE(report.ties_checked) << "seed " << seed << ": few enough turns for the bound";
    EXPECT_GE(test_support::fraction_congruent(out, noisy), 0.9997) << "seed " << seed;
  }
}

// The same tilt with noise of 0.9 rad, on a map large enough that the flow
// breaking the ties has more turns (about 12,000) than the bound proves
// fewest. The potentials that flow left prove it instead, without a second
// solve, and its cost is still the least of all flows.
TEST(MinimumCostFlow, TieBreakingFlowBeyondTheBoundIsProvenFewestByItsPotentials) {
  const int rows = 420, cols = 520;
  const std::vector<float> truth = tilt_of_about_one_radian(rows, cols);
  const std::vector<float> ones(truth.size(), 1.0f);
  const std::vector<float> psi = wrap_phases(test_support::with_noise(truth, 0.9f, 1));
  std::vector<float> out(psi.size());
  mcf_report report;
  ASSERT_TRUE(unwrap_mcf(psi.data(), nullptr, ones.data(), rows, cols, out.data(), &report).ok());
  ASSERT_FALSE(report.whole_network) << "the potentials come from flows over links";
  EXPECT_GT(report.corrections, 11000u) << "too few turns to pass the bound";
  EXPECT_TRUE(report.ties_priced);
  EXPECT_FALSE(report.ties_checked);
  EXPECT_EQ(report.cost, independent_minimum_cost(psi, ones, nullptr, rows, cols, false));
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

// A steep plane (many turns across the map) seen through a mask: a U whose
// arms are separate runs of pixels down to where they meet, a block beside
// it cut off by a masked band, and one pixel on its own. Each group is the
// plane up to its own whole turns, and keeps its first pixel's wrapped value.
TEST(MinimumCostFlow, GroupsOfAnyShapeAreSummedWhole) {
  const int rows = 40, cols = 50;
  std::vector<float> truth(static_cast<size_t>(rows) * cols);
  std::vector<unsigned char> valid(truth.size(), 1);
  std::vector<int> group(truth.size(), 0);  // 0: invalid
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const size_t i = static_cast<size_t>(y) * cols + x;
      truth[i] = static_cast<float>(1.3 * x + 0.9 * y);
      const bool u = y >= 5 && y < 36 && x < 38 && !(y < 26 && x >= 12 && x < 30);
      const bool block = y < 30 && x >= 41;
      const bool alone = y == 38 && x == 3;
      valid[i] = u || block || alone;
      group[i] = u ? 1 : block ? 2 : alone ? 3 : 0;
    }
  std::vector<float> psi = wrap_phases(truth);
  for (size_t i = 0; i < psi.size(); ++i)
    if (!valid[i]) psi[i] = NAN;
  std::vector<float> out(psi.size());
  mcf_report report;
  ASSERT_TRUE(unwrap_mcf(psi.data(), valid.data(), nullptr, rows, cols, out.data(), &report).ok());
  EXPECT_EQ(report.regions, 3);
  for (int k = 1; k <= 3; ++k) {
    const size_t first = static_cast<size_t>(std::find(group.begin(), group.end(), k) - group.begin());
    EXPECT_FLOAT_EQ(out[first], psi[first]) << "group " << k;
    const double offset = static_cast<double>(out[first]) - truth[first];
    for (size_t i = 0; i < truth.size(); ++i)
      if (group[i] == k) {
        ASSERT_NEAR(out[i] - truth[i], offset, 1e-3) << "group " << k << ", pixel " << i;
      }
  }
  for (size_t i = 0; i < truth.size(); ++i)
    if (!valid[i]) {
      ASSERT_TRUE(std::isnan(out[i])) << "pixel " << i;
    }
}

}  // namespace

namespace {

TEST(GradientReferences, FastArcTangentIsTheLibrarysWithin1e6) {
  double worst = 0;
  for (int k = -720; k <= 720; ++k)
    for (float radius : {1e-6f, 0.3f, 1.0f, 17.0f, 225.0f}) {
      const double angle = k * kPi / 720;
      const float x = static_cast<float>(radius * std::cos(angle)), y = static_cast<float>(radius * std::sin(angle));
      worst = std::max(worst, std::fabs(wrap_d(fast_atan2(y, x) - std::atan2(y, x))));
    }
  for (float x : {-2.0f, 0.0f, 3.0f})
    for (float y : {-1.5f, 0.0f, 4.0f}) worst = std::max(worst, std::fabs(wrap_d(fast_atan2(y, x) - std::atan2(y, x))));
  EXPECT_LT(worst, 1e-6);
  EXPECT_EQ(fast_atan2(0.0f, 0.0f), 0.0f);
}

// A plane of 1 rad/px along x and -2 rad/px along y, with three x gradients
// pushed 2.4 rad up, past pi, as noise does: each comes back a turn to 3.4
// rad and leans 2.4 / pi; one y gradient pushed 0.5 rad leans by 0.5 / pi
// times the fade of its steep mean, (pi - 2) / (pi - 1.5). Gradients that
// are not present keep their value, skew 0 and leave their neighbours'
// means alone, whatever they hold.
TEST(GradientReferences, EachGradientComesNearestItsLocalMeanAndLeansByItsDeviation) {
  const int rows = 40, cols = 50;
  const size_t n = static_cast<size_t>(rows) * cols;
  std::vector<float> d(2 * n, 0.0f);
  std::vector<unsigned char> present(2 * n, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      if (c + 1 < cols) d[i] = 1.0f, present[i] = 1;
      if (r + 1 < rows) d[n + i] = -2.0f, present[n + i] = 1;
    }
  const size_t pushed[] = {10 * cols + 10, 20 * cols + 30, 35 * cols + 40}, skewed_y = n + 15 * cols + 40;
  for (size_t i : pushed) d[i] = static_cast<float>(wrap_d(1.0 + 2.4));
  d[skewed_y] = -1.5f;
  // A block of absent gradients holding nonsense, left of (25, 20).
  for (int r = 22; r < 28; ++r)
    for (int c = 14; c < 20; ++c) d[static_cast<size_t>(r) * cols + c] = -3.0f, present[static_cast<size_t>(r) * cols + c] = 0;
  const std::vector<float> before = d;
  std::vector<float> skew(2 * n, 7.0f);
  reference_gradients(rows, cols, present.data(), d.data(), skew.data());

  for (size_t i : pushed) {
    EXPECT_NEAR(d[i], 3.4f, 1e-5) << "gradient " << i << " comes back a whole turn";
    EXPECT_NEAR(skew[i], 2.4 / kPi, 0.02) << "gradient " << i;
  }
  EXPECT_NEAR(d[skewed_y], -1.5f, 1e-6);
  EXPECT_NEAR(skew[skewed_y], 0.5 / kPi * (kPi - 2.0) / (kPi - 1.5), 5e-3);
  for (size_t k = 0; k < 2 * n; ++k) {
    if (!present[k]) {
      EXPECT_EQ(d[k], before[k]) << "gradient " << k;
      EXPECT_EQ(skew[k], 0.0f) << "gradient " << k;
    }
  }
  // Beside the absent block, away from the pushed ones, the mean is the plane's.
  for (int c = 10; c < 23; ++c) EXPECT_NEAR(skew[25 * cols + c] * (present[25 * cols + c] ? 1 : 0), 0.0f, 1e-5) << c;
}

// A tall map is referenced in bands of rows side by side, each reading its
// neighbours' rows as they came in: every gradient whose window lies within
// the top 200 or the bottom 200 rows comes out as it does from those rows
// referenced as a map of their own (one band), up to the sums' rounding.
TEST(GradientReferences, BandsOfATallMapGiveWhatTheirRowsGiveAlone) {
  const int rows = 300, cols = 40, part_rows = 200, half = kReferenceHalfWidth;
  const size_t n = static_cast<size_t>(rows) * cols;
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.9);
  std::vector<float> d(2 * n, 0.0f);
  std::vector<unsigned char> present(2 * n, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      const bool absent = (r / 9 + c / 7) % 11 == 0;
      if (c + 1 < cols) d[i] = static_cast<float>(wrap_d(0.8 + 0.01 * r + noise(rng))), present[i] = !absent;
      if (r + 1 < rows) d[n + i] = static_cast<float>(wrap_d(-1.1 + 0.005 * c + noise(rng))), present[n + i] = !absent;
    }
  std::vector<float> whole = d, skew(2 * n);
  reference_gradients(rows, cols, present.data(), whole.data(), skew.data(), 4);
  for (const int first : {0, rows - part_rows}) {
    const size_t m = static_cast<size_t>(part_rows) * cols, offset = static_cast<size_t>(first) * cols;
    std::vector<float> part(2 * m), part_skew(2 * m);
    std::vector<unsigned char> part_present(2 * m);
    for (int field = 0; field < 2; ++field)
      for (size_t k = 0; k < m; ++k) {
        part[field * m + k] = d[field * n + offset + k];
        part_present[field * m + k] = present[field * n + offset + k];
      }
    for (size_t k = m - cols; k < m; ++k) part_present[m + k] = 0;  // the part's last row has no y gradients
    reference_gradients(part_rows, cols, part_present.data(), part.data(), part_skew.data());
    // Rows whose windows hold none of the part's border row that differs.
    const int from = first == 0 ? 0 : half + 1, to = first == 0 ? part_rows - 2 * half - 1 : part_rows;
    for (int field = 0; field < 2; ++field)
      for (int r = from; r < to; ++r)
        for (int c = 0; c < cols; ++c) {
          const size_t k = static_cast<size_t>(r) * cols + c, whole_k = field * n + offset + k;
          ASSERT_NEAR(part[field * m + k], whole[whole_k], 1e-5) << "field " << field << ", row " << first + r << ", column " << c;
          ASSERT_NEAR(part_skew[field * m + k], skew[whole_k], 1e-5) << "field " << field << ", row " << first + r << ", column " << c;
        }
  }
}

// A noisy plane (1 rad/px along x, -0.6 along y, a little curvature, noise
// of 0.5 rad) unwrapped right, then four pixels put a turn off: the two in
// the open come back; the one within the window's half-width of the top and
// the one whose window holds an invalid pixel keep their turn, and so does
// every other pixel.
TEST(PlaneSnap, LonePixelsATurnOffComeBackWhereTheirWholeWindowIsValid) {
  const int rows = 40, cols = 50;
  const size_t n = static_cast<size_t>(rows) * cols;
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::vector<float> psi(n), right(n);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double truth = 1.0 * c - 0.6 * r + 0.004 * (c - 25) * (r - 20) + noise(rng);
      const size_t i = static_cast<size_t>(r) * cols + c;
      psi[i] = static_cast<float>(wrap_d(truth));
      right[i] = static_cast<float>(psi[i] + 2 * kPi * std::round((truth - psi[i]) / (2 * kPi)));
    }
  std::vector<unsigned char> valid(n, 1);
  // The invalid pixel sits where the plane is near 0, the value it would
  // add to its neighbours' sums if it were not left out.
  const size_t invalid = 30 * cols + 18, beside_invalid = 30 * cols + 15, near_top = 2 * cols + 30;
  const size_t open[] = {20 * cols + 25, 10 * cols + 10};
  valid[invalid] = 0;
  right[invalid] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> out = right;
  out[open[0]] += static_cast<float>(2 * kPi), out[open[1]] -= static_cast<float>(2 * kPi);
  out[near_top] += static_cast<float>(2 * kPi), out[beside_invalid] += static_cast<float>(2 * kPi);
  const std::vector<float> planted = out;

  EXPECT_EQ(snap_to_local_planes(rows, cols, psi.data(), valid.data(), out.data()), 2u);
  for (size_t i = 0; i < n; ++i) {
    if (i == invalid) {
      EXPECT_TRUE(std::isnan(out[i]));
    } else if (i == open[0] || i == open[1]) {
      EXPECT_NEAR(out[i], right[i], 1e-4) << "pixel " << i << " is back on its turn";
    } else {
      EXPECT_EQ(out[i], planted[i]) << "pixel " << i << " keeps its turn";
    }
  }
}

// A tall map is snapped in bands of rows side by side, each band's windows
// reading the rows beyond it as they came in. With a pixel in twenty a turn
// off, many decisions hang on a neighbour's turn, and every one comes out
// as on the map turned on its side, which is too short for bands (the
// window and its plane are the same either way), on one thread or four.
TEST(PlaneSnap, BandsOfATallMapDecideAsTheMapTurnedOnItsSide) {
  const int rows = 300, cols = 40;
  const size_t n = static_cast<size_t>(rows) * cols;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<float> psi(n), out(n), psi_t(n), out_t(n);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double truth = 0.7 * c - 1.1 * r + noise(rng);
      const size_t i = static_cast<size_t>(r) * cols + c, t = static_cast<size_t>(c) * rows + r;
      psi[i] = static_cast<float>(wrap_d(truth));
      out[i] = static_cast<float>(psi[i] + 2 * kPi * (std::round((truth - psi[i]) / (2 * kPi)) + (rng() % 20 == 0)));
      psi_t[t] = psi[i], out_t[t] = out[i];
    }
  const size_t moved_t = snap_to_local_planes(cols, rows, psi_t.data(), nullptr, out_t.data());
  EXPECT_GT(moved_t, 100u);
  for (const int threads : {1, 4}) {
    std::vector<float> banded = out;
    EXPECT_EQ(snap_to_local_planes(rows, cols, psi.data(), nullptr, banded.data(), threads), moved_t);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        ASSERT_NEAR(banded[static_cast<size_t>(r) * cols + c], out_t[static_cast<size_t>(c) * rows + r], 1e-4)
            << threads << " threads: row " << r << ", column " << c;
  }
}

// A true step of 5 pi across a gently noisy ramp: beside it the neighbours'
// mean lies up to 7 rad off the pixel, but they scatter far from any plane,
// so no pixel moves.
TEST(PlaneSnap, PixelsBesideAStepKeepTheirTurns) {
  const int rows = 30, cols = 40;
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.1);
  std::vector<float> psi(static_cast<size_t>(rows) * cols), out(psi.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const double truth = 0.3 * c + (c >= 20 ? 5 * kPi : 0.0) + noise(rng);
      const size_t i = static_cast<size_t>(r) * cols + c;
      psi[i] = static_cast<float>(wrap_d(truth));
      out[i] = static_cast<float>(psi[i] + 2 * kPi * std::round((truth - psi[i]) / (2 * kPi)));
    }
  const std::vector<float> before = out;
  EXPECT_EQ(snap_to_local_planes(rows, cols, psi.data(), nullptr, out.data()), 0u);
  EXPECT_EQ(out, before);
}

}  // namespace
