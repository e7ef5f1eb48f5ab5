#include "host/scale.h"

#include <iostream>

namespace {

// Smallest and largest element, scanning columns outer and rows inner. The
// comparisons are written so that a NaN element never replaces a bound.
void find_min_max(const cv::Mat& m, float* min, float* max) {
  *min = m.at<float>(0, 0);
  *max = m.at<float>(0, 0);
  for (int c = 0; c < m.cols; ++c)
    for (int r = 0; r < m.rows; ++r) {
      const float v = m.at<float>(r, c);
      if (*min > v) *min = v;
      if (v > *max) *max = v;
    }
}

}  // namespace

cv::Mat scale_min_max(cv::Mat matrix, float a, float b) {
  CV_Assert(matrix.type() == CV_32F && !matrix.empty());
  float min, max;
  find_min_max(matrix, &min, &max);
  std::cout << " Before scaling: min = " << min << ", max =  " << max << "." << std::endl;

  if (max == min) {
    matrix.setTo(1.0f);
  } else {
    // (max*a - min*b)/(max - min) + (b - a)*v/(max - min), in that order.
    const float range = max - min;
    const float offset = (max * a - min * b) / range;
    for (int c = 0; c < matrix.cols; ++c)
      for (int r = 0; r < matrix.rows; ++r) {
        float& v = matrix.at<float>(r, c);
        v = offset + (b - a) * v / range;
      }
  }

  find_min_max(matrix, &min, &max);
  std::cout << " After scaling: min = " << min << ", max =  " << max << "." << std::endl;
  return matrix;
}
