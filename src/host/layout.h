#pragma once
#include <opencv2/core.hpp>

// Moves 32-bit floats between flat arrays and CV_32F host matrices, bit for bit.

// A new R x C matrix whose element (r, c) is array[r + c*R] (column-major input).
cv::Mat colmajor_to_mat(const float* array, int R, int C);

// Writes height rows of width elements of the matrix into array, row-major.
void mat_to_array(cv::Mat matrix, float* array, int width, int height);

// Fills rows x cols elements of the matrix from a row-major array; the caller's
// matrix receives the data because the header shares it.
void array_to_mat(cv::Mat matrix, const float* array, int rows, int cols);
