// Least squares on the inputs that once came out wrong without a word: masks
// with refinement (a constant that drifted to 1e6 rad and beyond), maps of
// many separate regions (one constant for all), and long prime lengths (a
// fit whose rounding grew with the phase it spans). The invariants: every
// valid pixel is finite and a whole number of turns from its input, and each
// region is right up to a constant of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "solve/least_squares/pixel_regions.h"
#include "solve/methods/unwrap_map.h"
#include "test_backends.h"

namespace {

const double kTwoPi = 6.283185307179586;

// The 4-connected regions of the valid pixels, by a flood fill of the test's
// own: -1 where invalid.
std::vector<int> flood_regions(const std::vector<unsigned char>& valid, int rows, int cols, int* count) {
  std::vector<int> label(valid.size(), -1), stack;
  *count = 0;
  for (size_t seed = 0; seed < valid.size(); ++seed) {
    if (!valid[seed] || label[seed] >= 0) continue;
    label[seed] = *count;
    stack.assign(1, static_cast<int>(seed));
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      const int x = i % cols, y = i / cols;
      const int next[4][3] = {{x + 1, y, i + 1}, {x - 1, y, i - 1}, {x, y + 1, i + cols}, {x, y - 1, i - cols}};
      for (const auto& n : next)
        if (n[0] >= 0 && n[0] < cols && n[1] >= 0 && n[1] < rows && valid[n[2]] && label[n[2]] < 0) {
          label[n[2]] = *count;
          stack.push_back(n[2]);
        }
    }
    ++*count;
  }
  return label;
}

// Pixels whose whole turns from the truth differ from their region's first
// pixel's, after checking every valid pixel is finite and congruent with psi.
size_t wrong_in_regions(const std::vector<float>& out, const std::vector<float>& psi, const std::vector<double>& truth,
                        const std::vector<unsigned char>& valid, int rows, int cols, std::string* why) {
  int count = 0;
  const std::vector<int> label = flood_regions(valid, rows, cols, &count);
  std::vector<long long> first(count, 0);
  std::vector<bool> seen(count, false);
  size_t wrong = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!valid[i]) {
      if (!std::isnan(out[i])) *why = "an invalid pixel is not NaN";
      continue;
    }
    // Float32 holds a value of magnitude v to within v * 2^-24.
    const double turns = (static_cast<double>(out[i]) - psi[i]) / kTwoPi;
    const double tolerance = 1e-3 + std::fabs(out[i]) * std::ldexp(1.0, -22) / kTwoPi;
    if (!std::isfinite(out[i]) || std::fabs(turns - std::round(turns)) > tolerance)
      *why = "pixel " + std::to_string(i) + " holds " + std::to_string(out[i]) + ", not whole turns from its input";
    const long long k = std::llround((out[i] - truth[i]) / kTwoPi);
    const int r = label[i];
    if (!seen[r]) seen[r] = true, first[r] = k;
    wrong += k != first[r];
  }
  return wrong;
}

double wrap(double v) { return v - kTwoPi * std::round(v / kTwoPi); }

using LeastSquaresInputs = BackendTest;

TEST_P(LeastSquaresInputs, MaskedNoisyMapsStayWholeTurnsFromTheirInputWithAnyRefinement) {
  std::mt19937 rng(2026);
  std::uniform_int_distribution<int> side(4, 40);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.6);
  const int refinements[] = {2, 1, kRefineAuto, 0};
  for (int trial = 0; trial < 600; ++trial) {
    const int rows = side(rng), cols = side(rng);
    const double gx = unit(rng) - 0.5, gy = unit(rng) - 0.5, masked = 0.6 * unit(rng);
    std::vector<float> psi(static_cast<size_t>(rows) * cols);
    std::vector<unsigned char> valid(psi.size());
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        psi[y * cols + x] = static_cast<float>(wrap(gx * x + gy * y + noise(rng)));
        valid[y * cols + x] = unit(rng) >= masked;
      }
    valid[0] = 1;
    unwrap_settings settings;
    settings.method = trial % 3 == 2 ? unwrap_method::irls : unwrap_method::ls;
    settings.refine = refinements[trial % 4];
    settings.transform = trial % 5 == 4 ? transform_kind::gemm : transform_kind::fft;
    // Every third map with quality weights as well.
    std::vector<float> weights(psi.size());
    for (float& w : weights) w = static_cast<float>(0.05 + 0.95 * unit(rng));
    const float* quality = trial % 3 == 1 ? weights.data() : nullptr;
    std::vector<float> out(psi.size());
    unwrap_report report;
    ASSERT_STATUS_OK(
        unwrap_map(ops(), psi.data(), valid.data(), rows, cols, settings, out.data(), &report, quality));
    for (size_t i = 0; i < out.size(); ++i) {
      if (!valid[i]) continue;
      const double turns = (static_cast<double>(out[i]) - psi[i]) / kTwoPi;
      ASSERT_TRUE(std::isfinite(out[i]) && std::fabs(turns - std::round(turns)) < 1e-3 && std::fabs(out[i]) < 1e4)
          << "trial " << trial << " (" << rows << " x " << cols << ", " << method_name(settings.method)
          << ", refine " << settings.refine << "): pixel " << i << " holds " << out[i] << " for " << psi[i];
    }
  }
}

TEST_P(LeastSquaresInputs, EveryRegionIsRightUpToAConstantOfItsOwn) {
  // Noise-free surfaces under a random half mask or a grid of islands, each
  // island with an offset of its own: every region is free of residues, so
  // least squares must get each right.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 24; ++trial) {
    const int rows = 30 + trial * 2, cols = 70 - trial;
    const int block = 4 + trial % 7;
    std::vector<unsigned char> valid(static_cast<size_t>(rows) * cols);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        valid[y * cols + x] = trial % 2 ? (y % block < block - 1 && x % block < block - 1) : unit(rng) > 0.45;
    int count = 0;
    const std::vector<int> label = flood_regions(valid, rows, cols, &count);
    std::vector<double> offset(count);
    for (double& o : offset) o = kTwoPi * unit(rng);
    const double gx = 1.2 * unit(rng), gy = 1.2 * unit(rng);
    std::vector<double> truth(valid.size(), 0.0);
    std::vector<float> psi(valid.size());
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const size_t i = static_cast<size_t>(y) * cols + x;
        truth[i] = gx * x + gy * y + (label[i] >= 0 ? offset[label[i]] : 0.0);
        psi[i] = static_cast<float>(wrap(truth[i]));
      }
    for (unwrap_method method : {unwrap_method::ls, unwrap_method::automatic, unwrap_method::irls}) {
      unwrap_settings settings;
      settings.method = method;
      settings.refine = trial % 3;
      std::vector<float> out(psi.size());
      unwrap_report report;
      ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), valid.data(), rows, cols, settings, out.data(), &report));
      std::string why;
      EXPECT_EQ(wrong_in_regions(out, psi, truth, valid, rows, cols, &why), 0u)
          << "trial " << trial << ", " << method_name(method) << ", " << count << " regions";
      EXPECT_TRUE(why.empty()) << why;
    }
  }
}

TEST_P(LeastSquaresInputs, LongPrimeMapsComeOutWholeInBothOrientations) {
  // A noise-free ramp of 1 rad/px over 1,000,003 pixels (half of them came
  // out a turn off), and a masked two-row strip of a prime length.
  const struct {
    int length, across;
    double slope;
    bool masked;
  } cases[] = {{1000003, 1, 1.0, false}, {200003, 2, 1.5, true}};
  for (const auto& c : cases)
    for (bool along_rows : {true, false}) {
      const int rows = along_rows ? c.across : c.length, cols = along_rows ? c.length : c.across;
      std::vector<double> truth(static_cast<size_t>(c.length) * c.across);
      std::vector<float> psi(truth.size());
      std::vector<unsigned char> valid(truth.size(), 1);
      for (int a = 0; a < c.across; ++a)
        for (int l = 0; l < c.length; ++l) {
          const size_t i = along_rows ? static_cast<size_t>(a) * cols + l : static_cast<size_t>(l) * cols + a;
          truth[i] = c.slope * l + 0.3 * a;
          psi[i] = static_cast<float>(wrap(truth[i]));
          if (c.masked && (l * 7919 + a * 104729) % 10 == 0) valid[i] = 0;
        }
      for (unwrap_method method : {unwrap_method::automatic, unwrap_method::ls}) {
        unwrap_settings settings;
        settings.method = method;
        std::vector<float> out(psi.size());
        unwrap_report report;
        ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), c.masked ? valid.data() : nullptr, rows, cols, settings,
                                    out.data(), &report));
        std::string why;
        EXPECT_EQ(wrong_in_regions(out, psi, truth, valid, rows, cols, &why), 0u)
            << rows << " x " << cols << ", " << method_name(method);
        EXPECT_TRUE(why.empty()) << why;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LeastSquaresInputs, testing::ValuesIn(test_support::backend_names()),
                         backend_param_name);

TEST(PixelRegions, EachRegionIsAlignedOnItsOwn) {
  // Two regions whose fit sits 0.45 and -0.3 of a turn from psi, with a
  // scatter of 0.1 turn: one alignment for both would leave pixels of the
  // second on both sides of a half turn.
  const int rows = 4, cols = 10;
  const size_t n = rows * cols;
  std::vector<unsigned char> valid(n, 1);
  for (int y = 0; y < rows; ++y) valid[y * cols + 5] = 0;
  std::vector<float> psi(n), phi(n);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> scatter(-0.1f, 0.1f);
  for (size_t i = 0; i < n; ++i) {
    psi[i] = static_cast<float>(wrap(0.7 * static_cast<double>(i)));
    const bool right = static_cast<int>(i % cols) > 5;
    phi[i] = psi[i] + static_cast<float>(kTwoPi) * ((right ? 0.45f : -0.3f) + scatter(rng) + 3.0f);
  }
  pixel_regions regions;
  find_pixel_regions(psi.data(), valid.data(), rows, cols, false, &regions);
  ASSERT_EQ(regions.count, 2);
  align_regions(psi.data(), regions, false, phi.data(), n);
  for (size_t i = 0; i < n; ++i) {
    if (!valid[i]) continue;
    const double turns = (static_cast<double>(phi[i]) - psi[i]) / kTwoPi;
    EXPECT_LT(std::fabs(turns - std::round(turns)), 0.15) << "pixel " << i;
  }
}

TEST(PixelRegions, TheTreeIntegralLeavesNothingToFitWithoutResidues) {
  const int rows = 6, cols = 7;
  std::vector<float> psi(rows * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) psi[y * cols + x] = static_cast<float>(wrap(2.1 * x - 1.7 * y + 0.2));
  pixel_regions regions;
  find_pixel_regions(psi.data(), nullptr, rows, cols, true, &regions);
  std::vector<float> rhs(psi.size(), 1.0f);
  tree_residual_divergence(psi.data(), regions, nullptr, nullptr, rows, cols, rhs.data());
  for (size_t i = 0; i < psi.size(); ++i) {
    EXPECT_EQ(rhs[i], 0.0f) << i;
    const double integral = psi[i] + kTwoPi * regions.turns[i];
    const int x = static_cast<int>(i) % cols, y = static_cast<int>(i) / cols;
    EXPECT_NEAR(integral - (psi[0] + 2.1 * x - 1.7 * y), 0.0, 1e-4) << i;
  }
  // One residue: a loop whose wrapped differences sum to a turn leaves
  // whole turns to fit on the edges the tree did not take.
  psi[2 * cols + 3] = static_cast<float>(wrap(psi[2 * cols + 3] + 2.6));
  find_pixel_regions(psi.data(), nullptr, rows, cols, true, &regions);
  tree_residual_divergence(psi.data(), regions, nullptr, nullptr, rows, cols, rhs.data());
  double total = 0.0, largest = 0.0;
  for (float r : rhs) total += r, largest = std::max(largest, std::fabs(static_cast<double>(r)));
  EXPECT_NEAR(total, 0.0, 1e-4);
  EXPECT_GT(largest, 6.0);
}

}  // namespace
