/*
 * Checks the properties that unwrapping tests need from their generated input: a surface that
 * spans several turns without steep steps, and a wrap that changes a phase only by whole turns.
 */
#include "synthetic_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

TEST(SyntheticSurface, DefaultSurfaceSpansFortyRadiansWithGentleSteps) {
  const int rows = 480, cols = 640;
  const std::vector<float> t = synthetic_surface(rows, cols, 20.0);
  const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
  EXPECT_GE(*hi - *lo, 40.0f);
  // Largest difference between any pixel and its right or lower neighbour, which covers each
  // adjacent pair once.
  double step = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const float v = t[y * cols + x];
      if (x + 1 < cols) step = std::max(step, std::fabs(static_cast<double>(t[y * cols + x + 1]) - v));
      if (y + 1 < rows) step = std::max(step, std::fabs(static_cast<double>(t[(y + 1) * cols + x]) - v));
    }
  // Steps below pi keep the turn between neighbours unambiguous; this bound leaves half of that as
  // margin.
  EXPECT_LE(step, kPi / 2);
}

TEST(WrapPhase, ResultLiesInTheIntervalAndDiffersByWholeTurns) {
  const float cases[] = {0.0f, 3.0f, -3.0f, 3.2f, -3.2f, 10.0f, -25.3f, 100.5f, static_cast<float>(kPi),
                         static_cast<float>(-kPi)};
  for (float p : cases) {
    const float w = wrap_phase(p);
    EXPECT_GT(w, -kPi) << p;
    // The float nearest pi lies slightly above kPi, so the closed upper end is compared as a
    // float.
    EXPECT_LE(w, static_cast<float>(kPi)) << p;
    const double turns = (static_cast<double>(p) - w) / (2 * kPi);
    // For 10.0 the wrapped value is about -2.566, which is two turns away.
    EXPECT_NEAR(turns, std::round(turns), 1e-5) << p;
  }
}

}  // namespace
