/*
 * Checks that float maps pass between flat arrays and row-major matrices in the right order and
 * with their bits unchanged. colmajor_to_mat builds a matrix from a column-major array,
 * array_to_mat fills the caller's matrix from row-major data, and mat_to_array writes a matrix out
 * row by row. mat_to_array takes columns before rows, the reverse of the other two.
 */
#include "host/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

TEST(Layout, TwoByThreeColumnMajorFileBecomesRowMajor) {
  std::vector<float> array = {1, 2, 3, 4, 5, 6};  // as stored in the file
  cv::Mat m = colmajor_to_mat(array.data(), 2, 3);
  ASSERT_EQ(m.rows, 2);
  ASSERT_EQ(m.cols, 3);
  const float row0[] = {1, 3, 5}, row1[] = {2, 4, 6};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(m.at<float>(0, c), row0[c]);
    EXPECT_EQ(m.at<float>(1, c), row1[c]);
  }
  // This overwrites the array m was built from, so m must hold its own copy of the data.
  mat_to_array(m, array.data(), 3, 2);
  EXPECT_EQ(array, (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

TEST(Layout, SquareFileYieldsTheRowMajorMatrixItStores) {
  // A (3 x 3) stored column-major; after the round trip the array is A row-major.
  const float A[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  std::vector<float> array;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) array.push_back(A[r][c]);
  cv::Mat m = colmajor_to_mat(array.data(), 3, 3);
  mat_to_array(m, array.data(), 3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(array[r * 3 + c], A[r][c]);
}

TEST(Layout, ElementsMoveBitForBit) {
  const float special[] = {-0.0f, std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::infinity()};
  cv::Mat m = colmajor_to_mat(special, 2, 2);
  float back[4];
  mat_to_array(m, back, 2, 2);
  // Row-major of a column-major 2 x 2 swaps the off-diagonal elements.
  const int from[4] = {0, 2, 1, 3};
  // The bytes are compared because == would find NaN unequal to itself and -0.0f equal to 0.0f.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&back[i], &special[from[i]], 4), 0) << i;
}

TEST(Layout, CallersMatrixKeepsItsDataAndReceivesArrayToMat) {
  cv::Mat result(2, 3, CV_32F, cv::Scalar(0));
  const float data[] = {1, 2, 3, 4, 5, 6};
  array_to_mat(result, data, 2, 3);
  EXPECT_EQ(result.at<float>(1, 0), 4.0f);  // element r*cols + c at (r, c)
  EXPECT_EQ(result.at<float>(0, 2), 3.0f);

  float out[6] = {};
  mat_to_array(result, out, 3, 2);
  EXPECT_EQ(result.at<float>(1, 2), 6.0f);  // still there after the by-value call
  // Passing a cv::Mat by value shares its data and raises the count; it must be back at one
  // afterwards.
  EXPECT_EQ(result.u->refcount, 1);
}

TEST(Layout, NonPositiveSizesDoNothing) {
  cv::Mat m(2, 2, CV_32F, cv::Scalar(7));
  float out[4] = {1, 1, 1, 1};
  mat_to_array(m, out, 0, 2);
  mat_to_array(m, out, 2, -1);
  for (float v : out) EXPECT_EQ(v, 1.0f);
}

}  // namespace
