#pragma once
// The one conversion between column-major and row-major float arrays, each way.
#include <cstddef>

// dst[r * dst_stride + c] = src[r + c * rows] for a rows x cols column-major
// src; dst_stride is the row length of dst (cols for a whole image).
void colmajor_to_rowmajor(const float* src, int rows, int cols, float* dst, size_t dst_stride);

// dst[r + c * dst_stride] = src[r * cols + c] for a rows x cols row-major
// src; dst_stride is the column length of dst (rows for a whole image).
void rowmajor_to_colmajor(const float* src, int rows, int cols, float* dst, size_t dst_stride);
