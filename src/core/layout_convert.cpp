#include "core/layout_convert.h"

#include <cstring>

// Elements move as 32-bit words, bit for bit; no value is converted.
void colmajor_to_rowmajor(const float* src, int rows, int cols, float* dst, size_t dst_stride) {
  for (int c = 0; c < cols; ++c)
    for (int r = 0; r < rows; ++r)
      std::memcpy(&dst[static_cast<size_t>(r) * dst_stride + c], &src[r + static_cast<size_t>(c) * rows], 4);
}

void rowmajor_to_colmajor(const float* src, int rows, int cols, float* dst, size_t dst_stride) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      std::memcpy(&dst[r + static_cast<size_t>(c) * dst_stride], &src[static_cast<size_t>(r) * cols + c], 4);
}
