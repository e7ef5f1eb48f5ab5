/*
 * Checks the range that scale_min_max prints and the matrix it returns when scaling to 0..1, for a
 * ramp, a constant matrix and NaN in different places. Each test goes through scale, which
 * captures the printed text around the call.
 */
#include "host/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

struct scale_result {
  cv::Mat out;
  std::string text;
};

// Passing cv::Mat by value copies only its header, so scaling in place still changes the test's
// own pixels.
scale_result scale(cv::Mat m) {
  testing::internal::CaptureStdout();
  cv::Mat out = scale_min_max(m, 0.0f, 1.0f);
  return {out, testing::internal::GetCapturedStdout()};
}

TEST(ScaleMinMax, PhaseRangeMapsOntoZeroToOne) {
  cv::Mat m(3, 4, CV_32F);
  // An even ramp in row order: element 0 is -3.14159 and element 11 is 3.14159, so element i
  // should scale to i/11.
  for (int i = 0; i < 12; ++i) m.at<float>(i / 4, i % 4) = -3.14159f + 6.28318f * i / 11.0f;
  const scale_result r = scale(m);
  EXPECT_EQ(r.text,
            " Before scaling: min = -3.14159, max =  3.14159.\n"
            " After scaling: min = 0, max =  1.\n");
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(r.out.at<float>(i / 4, i % 4), i / 11.0f, 1e-6f);
  EXPECT_EQ(r.out.data, m.data);  // scaled in place, same data
}

TEST(ScaleMinMax, ConstantMatrixBecomesAllOnes) {
  // Minimum and maximum are equal, so there is no range to divide by; the upper bound is expected
  // throughout.
  cv::Mat m(2, 5, CV_32F, cv::Scalar(2.5f));
  const scale_result r = scale(m);
  EXPECT_EQ(r.text,
            " Before scaling: min = 2.5, max =  2.5.\n"
            " After scaling: min = 1, max =  1.\n");
  // The comparison marks each element that differs from 1, NaN included.
  EXPECT_EQ(cv::countNonZero(r.out != 1.0f), 0);
}

TEST(ScaleMinMax, NaNAtTheFirstElementMakesEverythingNaN) {
  cv::Mat m(2, 2, CV_32F, cv::Scalar(1.0f));
  m.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
  m.at<float>(1, 1) = 4.0f;
  const scale_result r = scale(m);
  EXPECT_EQ(r.text,
            " Before scaling: min = nan, max =  nan.\n"
            " After scaling: min = nan, max =  nan.\n");
  // NaN compares unequal even to itself, so an equality check could not be used.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(r.out.at<float>(i / 2, i % 2)));
}

TEST(ScaleMinMax, NaNElsewhereNeverBecomesABound) {
  cv::Mat m = (cv::Mat_<float>(1, 3) << 2.0f, std::numeric_limits<float>::quiet_NaN(), 4.0f);
  const scale_result r = scale(m);
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')), " Before scaling: min = 2, max =  4.");
  EXPECT_EQ(r.out.at<float>(0, 0), 0.0f);
  EXPECT_EQ(r.out.at<float>(0, 2), 1.0f);
}

}  // namespace
