// What says which ground is decorrelated, and what is done with it: the
// phase consistency estimated from the data, the connected components, and
// the choice of the pixels set aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "solve/methods/connected_components.h"
#include "solve/methods/decorrelated_ground.h"
#include "solve/methods/phase_consistency.h"

namespace {

const double kPi = 3.14159265358979323846;

float wrapped(double phase) { return static_cast<float>(std::remainder(phase, 2 * kPi)); }

TEST(DecorrelatedGround, ConsistencyTellsFringesOfAnySlopeFromNoise) {
  const int rows = 64, cols = 80;
  const size_t n = static_cast<size_t>(rows) * cols;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> any(-kPi, kPi);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> quality(n);
  // A steep plane (2.5 rad a pixel across, 1 down) and the same with noise
  // of 0.7 rad are consistent; pure noise is not, anywhere.
  struct scene {
    const char* name;
    double noise_sigma;
    bool pure_noise;
    float least, most;
  };
  for (const scene& s : {scene{"plane", 0.0, false, 0.999f, 1.0f}, scene{"noisy plane", 0.7, false, 0.4f, 0.8f},
                         scene{"pure noise", 0.0, true, 0.0f, kLeastConsistency}}) {
    std::vector<float> psi(n);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        psi[static_cast<size_t>(r) * cols + c] =
            s.pure_noise ? static_cast<float>(any(rng)) : wrapped(2.5 * c + 1.0 * r + s.noise_sigma * noise(rng));
    estimate_phase_consistency(psi.data(), nullptr, rows, cols, quality.data(), 1);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_GE(quality[i], s.least) << s.name << ", pixel " << i;
      ASSERT_LE(quality[i], s.most) << s.name << ", pixel " << i;
    }
  }
}

TEST(DecorrelatedGround, ConsistencyIsTheSameForAnyNumberOfThreadsAndSkipsInvalidPixels) {
  const int rows = 700, cols = 450;  // large enough to be cut into bands
  const size_t n = static_cast<size_t>(rows) * cols;
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 0.9);
  std::vector<float> psi(n);
  std::vector<unsigned char> valid(n, 1);
  for (size_t i = 0; i < n; ++i) psi[i] = wrapped(0.01 * static_cast<double>(i % cols) * (i / cols) + noise(rng));
  // A block of invalid pixels holding NaN, which must not reach its neighbours.
  for (int r = 100; r < 140; ++r)
    for (int c = 50; c < 90; ++c) valid[static_cast<size_t>(r) * cols + c] = 0, psi[static_cast<size_t>(r) * cols + c] = NAN;
  std::vector<float> one(n), many(n);
  estimate_phase_consistency(psi.data(), valid.data(), rows, cols, one.data(), 1);
  estimate_phase_consistency(psi.data(), valid.data(), rows, cols, many.data(), 8);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(one[i], many[i]) << "pixel " << i;
    if (!valid[i]) ASSERT_EQ(one[i], 0.0f) << "pixel " << i;
    else ASSERT_TRUE(std::isfinite(one[i]) && one[i] > 0.0f) << "pixel " << i;
  }
}

// The labels as a plain breadth-first walk gives them, to check the
// union-find of runs against: regions by size, ties by first pixel.
std::vector<uint32_t> labels_by_walking(const std::vector<unsigned char>& trusted, int rows, int cols,
                                        size_t smallest) {
  const size_t n = trusted.size();
  std::vector<uint32_t> region(n, 0);
  std::vector<std::pair<size_t, uint32_t>> sizes;  // (size, region), in order of first pixel
  for (size_t start = 0; start < n; ++start) {
    if (!trusted[start] || region[start]) continue;
    const uint32_t mark = static_cast<uint32_t>(sizes.size() + 1);
    std::vector<size_t> queue(1, start);
    region[start] = mark;
    for (size_t k = 0; k < queue.size(); ++k) {
      const size_t i = queue[k];
      const int r = static_cast<int>(i / cols), c = static_cast<int>(i % cols);
      const long long steps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
      for (const auto& s : steps) {
        const long long rr = r + s[0], cc = c + s[1];
        if (rr < 0 || cc < 0 || rr >= rows || cc >= cols) continue;
        const size_t j = static_cast<size_t>(rr) * cols + static_cast<size_t>(cc);
        if (trusted[j] && !region[j]) region[j] = mark, queue.push_back(j);
      }
    }
    sizes.push_back({queue.size(), mark});
  }
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<uint32_t> label_of(sizes.size() + 1, 0);
  uint32_t given = 0;
  for (const auto& [size, mark] : sizes)
    if (size >= smallest) label_of[mark] = ++given;
  for (size_t i = 0; i < n; ++i) region[i] = label_of[region[i]];
  return region;
}

TEST(DecorrelatedGround, ComponentsMatchABreadthFirstWalkOnRandomMaps) {
  std::mt19937 rng(9);
  for (const double density : {0.3, 0.55, 0.6, 0.9}) {
    const int rows = 37, cols = 53;
    const size_t n = static_cast<size_t>(rows) * cols;
    std::bernoulli_distribution on(density);
    std::vector<unsigned char> valid(n);
    std::vector<float> quality(n);
    std::vector<unsigned char> trusted(n);
    for (size_t i = 0; i < n; ++i) {
      valid[i] = on(rng);
      quality[i] = on(rng) ? 0.9f : 0.1f;
      trusted[i] = valid[i] && quality[i] >= 0.5f;
    }
    std::vector<uint32_t> labels(n);
    const uint32_t given = label_components(valid.data(), quality.data(), rows, cols, 4.0 / n, 0.5f, labels.data());
    const std::vector<uint32_t> expected = labels_by_walking(trusted, rows, cols, 4);
    EXPECT_EQ(labels, expected) << "density " << density;
    EXPECT_EQ(given, *std::max_element(expected.begin(), expected.end())) << "density " << density;
  }
}

TEST(DecorrelatedGround, SetsAsideOnlyLargePiecesOfOneRegionsDecorrelatedGround) {
  // 20 x 20 land with a 6 x 6 lake, a lone decorrelated speck, and (where
  // asked) a river that parts it.
  const int rows = 20, cols = 20;
  const size_t n = static_cast<size_t>(rows) * cols;
  struct scene {
    const char* name;
    bool river, all_noise, none_is_noise;
    size_t aside;
  };
  for (const scene& s : {scene{"a lake and a speck", false, false, false, 36},
                         scene{"a river", true, false, false, 0},
                         scene{"noise all over, from a coherence map", false, true, false, 0},
                         scene{"noise all over, from the phase", false, true, true, n}}) {
    std::vector<float> quality(n, 0.9f);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const bool lake = r >= 4 && r < 10 && c >= 4 && c < 10, speck = r == 15 && c == 15;
        const bool river = s.river && c == 12;
        if (lake || speck || river || s.all_noise) quality[static_cast<size_t>(r) * cols + c] = 0.1f;
      }
    std::vector<uint32_t> labels(n);
    const uint32_t regions = label_components(nullptr, quality.data(), rows, cols, 0.0, 0.5f, labels.data());
    std::vector<unsigned char> land;
    const size_t aside = set_aside_decorrelated(nullptr, labels.data(), regions, rows, cols, 4.0 / n, s.none_is_noise,
                                                &land);
    EXPECT_EQ(aside, s.aside) << s.name;
    if (aside == 0 || aside == n) continue;
    for (size_t i = 0; i < n; ++i) {
      const int r = static_cast<int>(i / cols), c = static_cast<int>(i % cols);
      const bool lake = r >= 4 && r < 10 && c >= 4 && c < 10;
      EXPECT_EQ(land[i] == 0, lake) << s.name << ", pixel (" << r << ", " << c << ")";
    }
  }
}

TEST(DecorrelatedGround, WideningTheGroundSetAsideNeverPartsTheLand) {
  // A 30 x 30 map with a 6 x 6 lake set aside at (10..15, 10..15).
  const int rows = 30, cols = 30;
  const size_t n = static_cast<size_t>(rows) * cols;
  const auto lake_land = [&] {
    std::vector<unsigned char> land(n, 1);
    for (int r = 10; r < 16; ++r)
      for (int c = 10; c < 16; ++c) land[static_cast<size_t>(r) * cols + c] = 0;
    return land;
  };
  std::vector<unsigned char> land = lake_land();
  // Two steps out: the pixels within a city-block distance of 2 of the lake.
  EXPECT_EQ(widen_set_aside(nullptr, rows, cols, 2, 10.0 / n, &land), 4u * 6u * 2u + 4u);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int distance = std::max({0, 10 - r, r - 15}) + std::max({0, 10 - c, c - 15});
      EXPECT_EQ(land[static_cast<size_t>(r) * cols + c] == 0, distance <= 2) << "(" << r << ", " << c << ")";
    }
  // With the lake reaching row 4 and row 3 invalid but for a neck at
  // columns 16 and 17, beside the lake's corner, the land above (rows 0 to
  // 2, a large piece) meets the rest only through the neck: widening would
  // part it off, so nothing is widened.
  std::vector<unsigned char> valid(n, 1);
  for (int c = 0; c < cols; ++c)
    if (c != 16 && c != 17) valid[static_cast<size_t>(3) * cols + c] = 0;
  land = lake_land();
  for (size_t i = 0; i < n; ++i) land[i] = land[i] && valid[i];
  for (int r = 4; r < 10; ++r)
    for (int c = 10; c < 16; ++c) land[static_cast<size_t>(r) * cols + c] = 0;  // the lake reaches row 4
  const std::vector<unsigned char> before = land;
  EXPECT_EQ(widen_set_aside(valid.data(), rows, cols, 2, 10.0 / n, &land), 0u);
  EXPECT_EQ(land, before);
}

}  // namespace
