// The per-element bodies shared by both back ends, checked alone on the host
// against hand-computed values, and the launch geometry.
#include "gpu/kernel/elementwise.h"
#include "kernels/elementwise_ops.h"
#include "kernels/ls_stencils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cpu/cpu_rounding.h"
#include "cuda/launch_geometry.h"

namespace {

const float kTwoPiF = 6.2831855f;

TEST(Elementwise, TwoPiIsTheSinglePrecisionConstant) {
  uint32_t bits;
  std::memcpy(&bits, &kTwoPi, 4);
  EXPECT_EQ(bits, 0x40C90FDBu);
}

TEST(Elementwise, NormalizationWeightsAndTheZeroCoefficient) {
  struct {
    int x, y;
    float in, multiplied, divided;
  } cases[] = {
      {0, 0, 5.0f, 1.0f, 1.0f},   // (0,0) always leaves as 1.0
      {0, 0, 0.0f, 1.0f, 1.0f},
      {1, 0, 3.0f, 3.0f, 3.0f},   // weight 1
      {1, 1, 3.0f, 6.0f, 1.5f},   // weight 2
      {639, 479, 1.0f, 639.0f * 639 + 479 * 479, 1.0f / (639.0f * 639 + 479 * 479)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multiply_normalization_element(c.in, c.x, c.y), c.multiplied) << c.x << "," << c.y;
    EXPECT_NEAR(divide_normalization_element(c.in, c.x, c.y), c.divided, std::fabs(c.divided) * 2.5e-7f)
        << c.x << "," << c.y;
  }
}

TEST(Elementwise, UnwrapAddsTheNearestWholeTurn) {
  struct {
    float a, phi, expected;
  } cases[] = {
      {3.0f, 10.0f, 3.0f + kTwoPiF},             // k = 1
      {3.0f, -10.0f, std::fmaf(-2.0f, kTwoPiF, 3.0f)},  // k = -2
      {3.0f, 3.0f, 3.0f},                        // unchanged
      {-1.0f, -1.0f + 2.9f, -1.0f},              // |quotient| < 0.5 gives k = 0
      {0.5f, 0.5f + 5.0f * kTwoPiF, std::fmaf(5.0f, kTwoPiF, 0.5f)},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap_element(c.a, c.phi), c.expected) << c.a << " " << c.phi;
  EXPECT_TRUE(std::isnan(unwrap_element(1.0f, std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isinf(unwrap_element(1.0f, std::numeric_limits<float>::infinity())));
}

TEST(Elementwise, ApproximateDivisionStaysWithinTwoUlp) {
  const float cases[][2] = {{1.0f, 3.0f},     {10.0f, kTwoPiF},  {-7.5f, 0.1f},   {1e-30f, 7e-9f},
                            {3e38f, 2e38f},   {1.0f, 0x1.8p127f}, {-5.0f, -1e-38f}, {123456.0f, 1.0f}};
  for (const auto& c : cases) {
    const double exact = static_cast<double>(c[0]) / c[1];
    const float q = approx_div(c[0], c[1]);
    const double ulp = std::ldexp(1.0, std::ilogb(static_cast<float>(exact)) - 23);
    EXPECT_LE(std::fabs(q - exact), 2 * ulp) << c[0] << " / " << c[1];
  }
}

TEST(Elementwise, RightHandSideIsCosineTermMinusSineTerm) {
  EXPECT_EQ(get_b_element(0.5f, 4.0f, 0.25f, 2.0f), 1.5f);
  EXPECT_EQ(get_b_element(1.0f, 1.0f, 1.0f, 1.0f), 0.0f);
}

TEST(Elementwise, SineAndCosineReduceLargeArgumentsCorrectly) {
  // 1e6 rad: a naive reduction loses every digit here.
  EXPECT_NEAR(get_sin_element(1e6f), std::sin(1e6), 1e-6);
  EXPECT_NEAR(get_cos_element(1e6f), std::cos(1e6), 1e-6);
}

TEST(Elementwise, WrapAngleFoldsIntoOneTurnAtAnySize) {
  // Up to magnitudes where a float still resolves a fraction of a turn.
  const float cases[] = {0.0f, 3.1f, -3.1f, 7.0f, -7.0f, 12.6f, 100.25f, -2500.5f, 1e6f, -1e6f};
  for (float d : cases) {
    const float w = wrap_angle(d);
    EXPECT_LE(std::fabs(w), 3.1416f) << d;
    const double turns = (static_cast<double>(d) - w) / (2 * 3.14159265358979);
    EXPECT_NEAR(turns, std::round(turns), 1e-6 * std::fabs(turns) + 1e-6) << d;
  }
  EXPECT_EQ(wrap_angle(3.1f), 3.1f);
  EXPECT_TRUE(std::isnan(wrap_angle(std::numeric_limits<float>::quiet_NaN())));
  // The rounding itself, on both sides of the 2^23 limit of its fast path and
  // between 2^22 and 2^23, where floats hold halves.
  EXPECT_EQ(nearest_whole(-7.4f), -7.0f);
  EXPECT_EQ(nearest_whole(7.6f), 8.0f);
  EXPECT_EQ(nearest_whole(-0.3f), 0.0f);
  EXPECT_EQ(nearest_whole(4194303.0f), 4194303.0f);
  EXPECT_EQ(std::fabs(nearest_whole(6000000.5f) - 6000000.5f), 0.5f);
  EXPECT_EQ(std::fabs(nearest_whole(-6000001.5f) + 6000001.5f), 0.5f);
  EXPECT_EQ(nearest_whole(8388609.0f), 8388609.0f);
  EXPECT_EQ(nearest_whole(1e8f), 1e8f);
  EXPECT_EQ(nearest_whole(-5e9f), -5e9f);
}

// The host's branch-free roundf gives roundf's bits: at halves, beside them,
// at the 2^23 limit, for signed zeros, NaN and infinities, and on a sweep of
// random bit patterns of every magnitude.
TEST(Elementwise, RoundHalfAwayIsRoundfBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> cases = {0.0f, -0.0f, 0.3f, -0.3f, 0.5f, -0.5f, 0.49999997f, -0.49999997f, 1.5f, 2.5f, -2.5f,
                              3.5f, 4194303.5f, -4194304.5f, 8388607.5f, 8388607.0f, 8388608.0f, -8388609.0f,
                              1e10f, -1e30f, 1e-40f, -1e-40f, inf, -inf};
  uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    float v;
    std::memcpy(&v, &state, 4);
    if (!std::isnan(v)) cases.push_back(v);
  }
  for (float q : cases) {
    const float mine = round_half_away(q), libm = std::round(q);
    uint32_t a, b;
    std::memcpy(&a, &mine, 4);
    std::memcpy(&b, &libm, 4);
    ASSERT_EQ(a, b) << q;
  }
  EXPECT_TRUE(std::isnan(round_half_away(std::numeric_limits<float>::quiet_NaN())));
}

// Rounding, wrapping and snapping by the processor's round instruction, in
// a loop built for AVX2 as the fused least-squares sweeps build theirs,
// give the bits of the shift by 2^23: at halves, beside them, at the 2^23
// limit, for signed zeros, NaN and infinities, and on a sweep of random bit
// patterns of every magnitude.
#if PHASE_ROUNDING_INSTRUCTION
__attribute__((target("avx2"))) void round_wrap_and_snap_by_instruction(const std::vector<float>& q, float* whole,
                                                                        float* wrapped, float* snapped) {
  const size_t n = q.size();
  for (size_t i = 0; i < n; ++i) whole[i] = whole_nearest<true>()(q[i]);
  for (size_t i = 0; i < n; ++i) wrapped[i] = wrapped_angle<true>(q[i]);
  for (size_t i = 0; i + 1 < n; ++i) snapped[i] = snapped_to_fit<true>(q[i + 1], q[i]);
}

TEST(Elementwise, RoundingByTheInstructionIsTheShiftsBitForBit) {
  if (!cpu_runs_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> q = {0.0f, -0.0f, 0.3f, -0.3f, 0.5f, -0.5f, 0.49999997f, -0.49999997f, 1.5f, 2.5f, -2.5f,
                          3.5f, 4194303.5f, -4194304.5f, 8388607.5f, 8388607.0f, 8388608.0f, -8388609.0f,
                          1e10f, -1e30f, 1e-40f, -1e-40f, inf, -inf, nan, 3.1415927f, -3.1415927f, 9.424778f};
  uint32_t state = 777;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    float v;
    std::memcpy(&v, &state, 4);
    q.push_back(v);
    q.push_back(static_cast<float>(state % 2000001) * 0.01f - 10000.0f);  // phases of tens of turns
  }
  const size_t n = q.size();
  std::vector<float> whole(n), wrapped(n), snapped(n);
  round_wrap_and_snap_by_instruction(q, whole.data(), wrapped.data(), snapped.data());
  const auto same_bits = [](float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y || (std::isnan(a) && std::isnan(b));
  };
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(same_bits(whole[i], nearest_whole(q[i]))) << q[i];
    ASSERT_TRUE(same_bits(wrapped[i], wrap_angle(q[i]))) << q[i];
    if (i + 1 < n) {
      ASSERT_TRUE(same_bits(snapped[i], snap_to_fit(q[i + 1], q[i]))) << q[i + 1] << " onto " << q[i];
    }
  }
}
#endif

TEST(LaunchGeometry, BlockFollowsTheComputeCapabilityAndCoversTheImage) {
  struct {
    int major, ncols, nrows;
    unsigned block, grid_x, grid_y;
    bool fits;
  } cases[] = {
      {1, 640, 480, 16, 40, 30, true},   {2, 640, 480, 32, 20, 15, true},  {8, 640, 480, 32, 20, 15, true},
      {2, 33, 17, 32, 2, 1, true},       {1, 1, 1, 16, 1, 1, true},
      {8, 1, 2097120, 32, 1, 65535, true},  // the tallest map one two-dimensional launch covers
      {8, 1, 2097121, 32, 1, 65536, false},
  };
  for (const auto& c : cases) {
    const launch_shape s = choose_launch_geometry(c.major, c.ncols, c.nrows);
    EXPECT_EQ(s.block, c.block);
    EXPECT_EQ(s.grid_x, c.grid_x) << c.ncols;
    EXPECT_EQ(s.grid_y, c.grid_y) << c.nrows;
    EXPECT_EQ(launch_fits(s), c.fits) << c.nrows;
  }
}

// Each operation of the list has a name, and the six kernels of the fixed
// pass are told apart from the rest.
TEST(ElementwiseOps, TheFixedPassKernelsAreTheSixNamedOnes) {
  int fixed = 0, all = 0;
#define COUNT_OP(name)                                                                  \
  ++all;                                                                                \
  fixed += is_fixed_pass_kernel(elementwise_op::name);                                  \
  EXPECT_STREQ(elementwise_op_name(elementwise_op::name), #name);
  PHASE_ELEMENTWISE_OPS(COUNT_OP)
#undef COUNT_OP
  EXPECT_EQ(fixed, 6);
  EXPECT_GT(all, 6);
}

}  // namespace
