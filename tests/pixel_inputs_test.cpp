// Valid pixels, weights and residues as the tool and the Python call see them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/phase_math.h"
#include "solve/flow/residues.h"
#include "solve/methods/pixel_inputs.h"

namespace {

const double kPi = 3.14159265358979323846;

// The wrapped phase of a vortex pair: +1 turn around (y0, x0a), -1 turn
// around (y0, x0b), each centre placed inside a 2x2 loop.
std::vector<float> vortex_pair(int rows, int cols, double y0, double x0a, double x0b) {
  std::vector<float> psi(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // Each atan2 jumps by a whole turn along the row left of its centre, and the difference can
      // leave [-pi, pi]. The remainder below folds both back, so only the two centres keep a turn
      // around them.
      const double phase = std::atan2(y - y0, x - x0a) - std::atan2(y - y0, x - x0b);
      psi[y * cols + x] = static_cast<float>(std::remainder(phase, 2 * kPi));
    }
  return psi;
}

TEST(PixelInputs, ResiduesAreTheLoopsAroundVortices) {
  const int rows = 12, cols = 16;
  // The centres lie in the loops with corners in rows 5 and 6, and columns 3 and 4 or 11 and 12.
  // The count is 2 although the turns cancel, so both signs count.
  const std::vector<float> pair = vortex_pair(rows, cols, 5.5, 3.5, 11.5);
  EXPECT_EQ(count_residues_of(pair.data(), nullptr, rows, cols), 2u);
  // A loop with an invalid corner is not counted: one vortex is left.
  std::vector<unsigned char> valid(pair.size(), 1);
  // Pixel (6, 4) is a corner of the first vortex's loop only; the second, at columns 11 and 12,
  // stays whole.
  valid[6 * cols + 4] = 0;
  EXPECT_EQ(count_residues_of(pair.data(), valid.data(), rows, cols), 1u);
  // A steep ramp wraps many times and has none.
  std::vector<float> ramp(pair.size());
  // Steps of 2.5 stay below pi, so wrapped differences give them back: 2.5 to 5 - 2 pi = -1.28 is
  // -3.78, which wraps to 2.5. Rows are alike, so every loop sums to zero.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(std::remainder(2.5 * (i % cols), 2 * kPi));
  EXPECT_EQ(count_residues_of(ramp.data(), nullptr, rows, cols), 0u);
  // A single row has no 2x2 loop, so the count must be 0.
  EXPECT_EQ(count_residues_of(ramp.data(), nullptr, 1, cols), 0u);
}

TEST(PixelInputs, ValidPixelsAreFiniteAndNonzeroInTheMask) {
  const float wrapped[] = {0.1f, NAN, INFINITY, 0.3f, 0.4f};
  const unsigned char byte_mask[] = {1, 1, 1, 0, 7};
  unsigned char valid[5];
  // The result counts the pixels ruled out: NAN and INFINITY here, and also the fourth, masked by
  // 0, in the next call. That call overwrites the flags, where the mask's 7 must come out as 1.
  EXPECT_EQ(mark_valid_pixels(wrapped, nullptr, 5, valid), 2u);
  EXPECT_EQ(mark_valid_pixels(wrapped, byte_mask, 5, valid), 3u);
  EXPECT_EQ(std::vector<unsigned char>(valid, valid + 5), (std::vector<unsigned char>{1, 0, 0, 0, 1}));
}

TEST(PixelInputs, BadWeightsAndUnusableMapsNameTheirPlace) {
  const float weights[] = {0.0f, 1.0f, 0.5f, -0.25f};
  const engine_status bad = check_weights("w.npy", weights, nullptr, 2, 2);
  EXPECT_EQ(bad.kind, failure_kind::bad_input);
  EXPECT_EQ(bad.message, "w.npy: weights must lie in [0, 1]; pixel (1, 1) holds -0.25");
  // As a 1 x 3 map only the first three weights are read, so the negative fourth cannot matter.
  EXPECT_TRUE(check_weights("w.npy", weights, nullptr, 1, 3).ok());
  // The two numbers are the invalid pixels and all pixels. One invalid pixel is enough to refuse
  // laplacian, while irls below accepts three of four.
  EXPECT_NE(check_unwrappable("in.npy", 4, 4, unwrap_method::ls, false).message.find("in.npy: no valid pixel"),
            std::string::npos);
  EXPECT_NE(check_unwrappable("in.npy", 1, 4, unwrap_method::laplacian, false).message.find("1 invalid pixels"),
            std::string::npos);
  EXPECT_FALSE(check_unwrappable("in.npy", 0, 4, unwrap_method::laplacian, true).ok());
  EXPECT_TRUE(check_unwrappable("in.npy", 3, 4, unwrap_method::irls, true).ok());
}

TEST(PixelInputs, WeightsMustTieSomeTwoValidPixels) {
  // 2 x 3 maps; valid null means all valid.
  const unsigned char left_column_out[] = {0, 1, 1, 0, 1, 1};
  const struct {
    const char* label;
    std::vector<float> weights;
    const unsigned char* valid;
    bool accepted;
  } cases[] = {
      {"all zero", {0, 0, 0, 0, 0, 0}, nullptr, false},
      {"a checkerboard: no edge has two weighted ends", {1, 0, 1, 0, 1, 0}, nullptr, false},
      {"one weighted pair", {0, 0, 0, 0, 0.5f, 0.5f}, nullptr, true},
      {"the only weighted pair is masked out", {1, 0, 0, 1, 0, 0}, left_column_out, false},
      {"a tiny weight still ties", {1e-6f, 1e-6f, 0, 0, 0, 0}, nullptr, true},
  };
  for (const auto& c : cases) {
    const engine_status s = check_weights("w.npy", c.weights.data(), c.valid, 2, 3);
    EXPECT_EQ(s.ok(), c.accepted) << c.label << ": " << s.message;
    if (!c.accepted) {
      EXPECT_NE(s.message.find("w.npy: no two neighbouring valid pixels"), std::string::npos);
    }
  }
  const float single[] = {0.0f};
  EXPECT_TRUE(check_weights("w.npy", single, nullptr, 1, 1).ok()) << "one pixel needs no tie";
}

TEST(PixelInputs, CoherenceWeighsByThePhaseVarianceItAllows) {
  // The Cramer-Rao bound: (1 - g^2) / (2 L g^2).
  EXPECT_DOUBLE_EQ(coherence_phase_variance(0.5, 1.0), 1.5);
  EXPECT_DOUBLE_EQ(coherence_phase_variance(0.5, 5.0), 0.3);
  // Zero coherence divides by zero in the bound; the infinite variance must become weight 0 below,
  // not NaN.
  EXPECT_TRUE(std::isinf(coherence_phase_variance(0.0, 5.0)));
  const std::vector<float> gamma = {1.0f, 0.9f, 0.5f, 0.2f, 0.0f};
  std::vector<float> w(gamma.size());
  weights_from_coherence(gamma.data(), gamma.size(), 5.0, w.data());
  EXPECT_FLOAT_EQ(w[0], 1.0f);
  EXPECT_FLOAT_EQ(w[4], 0.0f);
  for (size_t i = 1; i < w.size(); ++i) EXPECT_LT(w[i], w[i - 1]) << i;
  // Half weight where the phase's standard deviation is kHalfWeightPhaseSigma.
  const double g = std::sqrt(1.0 / (1.0 + 2.0 * 5.0 * kHalfWeightPhaseSigma * kHalfWeightPhaseSigma));
  const float at_half = static_cast<float>(g);
  weights_from_coherence(&at_half, 1, 5.0, w.data());
  EXPECT_NEAR(w[0], 0.5f, 1e-6f);
  // More looks trust the same coherence more.
  const float some = 0.4f;
  float one_look = 0.0f, ten_looks = 0.0f;
  weights_from_coherence(&some, 1, 1.0, &one_look);
  weights_from_coherence(&some, 1, 10.0, &ten_looks);
  EXPECT_LT(one_look, ten_looks);
}

TEST(PixelInputs, PhasesBeyondFloatPrecisionAreRefusedWhereValid) {
  // Floats near 2^20 = 1048576 are at most 0.125 apart, but near 3e10 they are 2048 apart, many
  // turns. The mask hides the last two values; without it the first of them in row order, index 2
  // or pixel (1, 0), is named.
  const float phases[] = {0.5f, -1048576.0f, 3.0e10f, -3.4e38f};
  const unsigned char first_two[] = {1, 1, 0, 0};
  EXPECT_TRUE(check_phase_magnitudes("in.npy", phases, first_two, 2, 2).ok());
  const engine_status s = check_phase_magnitudes("in.npy", phases, nullptr, 2, 2);
  EXPECT_EQ(s.kind, failure_kind::bad_input);
  EXPECT_NE(s.message.find("in.npy: pixel (1, 0) holds 3e+10, too large to be a phase"), std::string::npos)
      << s.message;
}

}  // namespace

namespace {

// The rounding that snaps summed phases onto whole turns must be the
// library's, halves away from zero, on ties, near ties, both signs, values
// past 2^52 and NaN.
TEST(PixelInputs, RoundingHalfAwayIsTheLibrarysRound) {
  // From 2^52 on every double is whole, so adding a half could move an odd value to its even
  // neighbour. Just below 0.5, adding a half rounds up to 1, so floor(q + 0.5) would give 1 where
  // round gives 0.
  const double big = 4503599627370496.0;
  for (double q : {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994, 1e-300,
                   2.4999999999999996, 7.5000000000000009, -123456.5, 123456789.49999, big - 0.5, big - 1.5, big,
                   big + 1.0, 3e20, -3e20})
    EXPECT_EQ(round_half_away(q), std::round(q)) << q;
  // NaN equals nothing, itself included, so it needs its own check.
  EXPECT_TRUE(std::isnan(round_half_away(std::nan(""))));
  for (int k = -2000; k <= 2000; ++k) {
    // Quarter steps reach ties such as 1.5 at k = 6. As k % 3 takes the sign of k, the nudge is
    // zero or points away from zero: k = 2 gives 0.5 + 2e-9, just past the tie.
    const double q = k * 0.25 + 1e-9 * (k % 3);
    ASSERT_EQ(round_half_away(q), std::round(q)) << q;
  }
}

}  // namespace
