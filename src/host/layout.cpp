/*
 * Copies floats between packed arrays and matrices whose rows may be padded, finding matrix rows
 * through the stride.
 */
#include "host/layout.h"

#include <cstring>

#include "core/layout_convert.h"

namespace {

// Element access through the row stride, copying the 32-bit word unchanged.
inline float* element(cv::Mat& m, int r, int c) {
  // step[0] counts bytes, so it is applied to the byte pointer before the cast; c then counts
  // floats.
  return reinterpret_cast<float*>(m.data + static_cast<size_t>(r) * m.step[0]) + c;
}

}  // namespace

cv::Mat colmajor_to_mat(const float* array, int R, int C) {
  cv::Mat matrix(R, C, CV_32F);
  // The converter is given the stride in floats, hence the division.
  if (R > 0 && C > 0) colmajor_to_rowmajor(array, R, C, element(matrix, 0, 0), matrix.step[0] / sizeof(float));
  return matrix;
}

void mat_to_array(cv::Mat matrix, float* array, int width, int height) {
  if (height <= 0 || width <= 0) return;
  // A larger matrix is accepted; its top-left height x width part is copied.
  CV_Assert(matrix.type() == CV_32F && matrix.rows >= height && matrix.cols >= width);
  for (int i = 0; i < height; ++i)
    std::memcpy(&array[static_cast<size_t>(i) * width], element(matrix, i, 0),
                sizeof(float) * static_cast<size_t>(width));
}

void array_to_mat(cv::Mat matrix, const float* array, int rows, int cols) {
  if (rows <= 0 || cols <= 0) return;
  CV_Assert(matrix.type() == CV_32F && matrix.rows >= rows && matrix.cols >= cols);
  for (int i = 0; i < rows; ++i)
    std::memcpy(element(matrix, i, 0), &array[static_cast<size_t>(i) * cols],
                sizeof(float) * static_cast<size_t>(cols));
}
