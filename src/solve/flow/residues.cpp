/*
 * Sweeps the map one band of loops at a time with three row buffers, so working memory grows with
 * the width alone; the count of valid loops applies the same validity rule.
 */
#include "solve/flow/residues.h"

#include <vector>

size_t count_residues_of(const float* wrapped, const unsigned char* valid, int rows, int cols) {
  // Also keeps cols - 1 from going negative in the buffer sizes below.
  if (rows < 2 || cols < 2) return 0;
  // The wrapped differences along the top and bottom rows of a band of loops
  // and down its columns, each made once and shared by the two loops beside it.
  std::vector<float> top(cols - 1), bottom(cols - 1), down(cols);
  for (int x = 0; x + 1 < cols; ++x) top[x] = wrap_to_pi(wrapped[x + 1] - wrapped[x]);
  size_t residues = 0;
  for (int y = 0; y + 1 < rows; ++y) {
    const float* a = wrapped + static_cast<size_t>(y) * cols;
    const float* b = a + cols;
    for (int x = 0; x + 1 < cols; ++x) bottom[x] = wrap_to_pi(b[x + 1] - b[x]);
    for (int x = 0; x < cols; ++x) down[x] = wrap_to_pi(b[x] - a[x]);
    const unsigned char* va = valid ? valid + static_cast<size_t>(y) * cols : nullptr;
    for (int x = 0; x + 1 < cols; ++x) {
      // Pixels 0, 1.5 above -1.5, 3 give 1.5 + 1.5 + 1.78 + 1.5 = 6.28, one turn.
      const float loop = top[x] + down[x + 1] - bottom[x] - down[x];
      // Differences at invalid pixels are computed too, but enter only loops dropped here.
      const bool counted = !va || (va[x] && va[x + 1] && va[x + cols] && va[x + cols + 1]);
      if (counted && loop_residue(loop) != 0) ++residues;
    }
    // This band's bottom row is the next one's top; the old top gets overwritten.
    top.swap(bottom);
  }
  return residues;
}

size_t count_valid_loops(const unsigned char* valid, int rows, int cols) {
  if (rows < 2 || cols < 2) return 0;
  // Widened before multiplying, as the product can exceed an int.
  if (!valid) return static_cast<size_t>(rows - 1) * static_cast<size_t>(cols - 1);
  size_t loops = 0;
  for (int y = 0; y + 1 < rows; ++y) {
    const unsigned char* a = valid + static_cast<size_t>(y) * cols;
    const unsigned char* b = a + cols;
    for (int x = 0; x + 1 < cols; ++x) loops += a[x] && a[x + 1] && b[x] && b[x + 1];
  }
  return loops;
}
