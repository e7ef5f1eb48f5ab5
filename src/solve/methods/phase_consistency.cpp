#include "solve/methods/phase_consistency.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/side_by_side.h"

namespace {

// The unit phasors of one row (0 at invalid pixels) and which are valid.
void phasors_of_row(const float* psi, const unsigned char* valid, int cols, float* re, float* im,
                    unsigned char* ok) {
  for (int c = 0; c < cols; ++c) {
    ok[c] = (!valid || valid[c]) && std::isfinite(psi[c]);
    re[c] = ok[c] ? std::cos(psi[c]) : 0.0f;
    im[c] = ok[c] ? std::sin(psi[c]) : 0.0f;
  }
}

// Phasors in fixed point, so that the sums are exact: the same in any
// order, and so for any cut of the map into bands.
const float kPhasorScale = 1048576.0f;
inline int32_t fixed(float v) { return static_cast<int32_t>(std::lround(v * kPhasorScale)); }

// The sums a window takes, per column of one row: the phasor of each
// difference from the pixel to its right neighbour (x) and to the one below
// (y), and how many there are.
struct difference_sums {
  std::vector<int64_t> xr, xi, xn, yr, yi, yn;
  explicit difference_sums(int cols) : xr(cols), xi(cols), xn(cols), yr(cols), yi(cols), yn(cols) {}
};


// Rows [first, last) of the quality.
void consistency_of_rows(const float* psi, const unsigned char* valid, int rows, int cols, int first, int last,
                         float* quality) {
  const int radius = kConsistencyRadius;
  const size_t width = static_cast<size_t>(cols);
  // A ring of the last 2 radius + 1 rows' differences, so that each row's
  // differences are made once: added to the column sums as the window's
  // lower edge reaches them, taken off as its upper edge leaves them.
  const int ring_rows = 2 * radius + 1;
  std::vector<int32_t> ring(static_cast<size_t>(ring_rows) * 6 * width);
  std::vector<float> re[2] = {std::vector<float>(width), std::vector<float>(width)};
  std::vector<float> im[2] = {std::vector<float>(width), std::vector<float>(width)};
  std::vector<unsigned char> ok[2] = {std::vector<unsigned char>(width), std::vector<unsigned char>(width)};
  const auto row_valid = [&](int r) { return valid ? valid + static_cast<size_t>(r) * width : nullptr; };
  const int top = std::max(0, first - radius);
  phasors_of_row(psi + static_cast<size_t>(top) * width, row_valid(top), cols, re[top % 2].data(), im[top % 2].data(),
                 ok[top % 2].data());

  // Row r's differences into its ring slot; the phasors of row r + 1 are
  // made on the way and kept for the next row.
  const auto differences_of_row = [&](int r) {
    int32_t* d = ring.data() + static_cast<size_t>(r % ring_rows) * 6 * width;
    const int here = r % 2, below = 1 - here;
    if (r + 1 < rows)
      phasors_of_row(psi + static_cast<size_t>(r + 1) * width, row_valid(r + 1), cols, re[below].data(),
                     im[below].data(), ok[below].data());
    for (int c = 0; c < cols; ++c) {
      const bool x = c + 1 < cols && ok[here][c] && ok[here][c + 1];
      const bool y = r + 1 < rows && ok[here][c] && ok[below][c];
      // e^(i (b - a)) = e^(i b) conj(e^(i a)).
      const float ar = re[here][c], ai = im[here][c];
      d[c] = x ? fixed(re[here][c + 1] * ar + im[here][c + 1] * ai) : 0;
      d[width + c] = x ? fixed(im[here][c + 1] * ar - re[here][c + 1] * ai) : 0;
      d[2 * width + c] = x;
      d[3 * width + c] = y ? fixed(re[below][c] * ar + im[below][c] * ai) : 0;
      d[4 * width + c] = y ? fixed(im[below][c] * ar - re[below][c] * ai) : 0;
      d[5 * width + c] = y;
    }
  };
  // The column sums over rows [lo, made) of the ring.
  difference_sums window(cols);
  std::vector<int64_t>* w[6] = {&window.xr, &window.xi, &window.xn, &window.yr, &window.yi, &window.yn};
  const auto add_row = [&](int r, int sign) {
    const int32_t* d = ring.data() + static_cast<size_t>(r % ring_rows) * 6 * width;
    for (int k = 0; k < 6; ++k)
      for (int c = 0; c < cols; ++c) (*w[k])[c] += sign * d[k * width + c];
  };

  int lo = top, made = top;
  for (int r = first; r < last; ++r) {
    // Rows above the window leave before rows below it take their slots.
    for (; lo < r - radius; ++lo) add_row(lo, -1);
    for (; made < rows && made <= r + radius; ++made) {
      differences_of_row(made);
      add_row(made, 1);
    }
    // Along the row: a running sum over the window's columns.
    int64_t s[6] = {0, 0, 0, 0, 0, 0};
    const auto slide = [&](int c, int sign) {
      for (int k = 0; k < 6; ++k) s[k] += sign * (*w[k])[c];
    };
    for (int c = 0; c < std::min(radius, cols); ++c) slide(c, 1);
    const unsigned char* vr = row_valid(r);
    float* q = quality + static_cast<size_t>(r) * width;
    for (int c = 0; c < cols; ++c) {
      if (c + radius < cols) slide(c + radius, 1);
      if (c - radius - 1 >= 0) slide(c - radius - 1, -1);
      const double count = static_cast<double>(s[2] + s[5]) * kPhasorScale;
      const double xr = static_cast<double>(s[0]), xi = static_cast<double>(s[1]);
      const double yr = static_cast<double>(s[3]), yi = static_cast<double>(s[4]);
      const bool here = (!vr || vr[c]) && std::isfinite(psi[static_cast<size_t>(r) * width + c]);
      q[c] = here && count > 0 ? static_cast<float>((std::sqrt(xr * xr + xi * xi) + std::sqrt(yr * yr + yi * yi)) / count)
                               : 0.0f;
    }
  }
}

}  // namespace

void estimate_phase_consistency(const float* psi, const unsigned char* valid, int rows, int cols, float* quality,
                                int threads) {
  // Bands of rows side by side, each starting its window afresh.
  const int parts = parts_side_by_side(threads, static_cast<size_t>(rows) * cols >= (1u << 18), 64, rows / 16);
  run_parts_side_by_side(threads, parts, [&](int part) {
    const int first = static_cast<int>(static_cast<long long>(rows) * part / parts);
    const int last = static_cast<int>(static_cast<long long>(rows) * (part + 1) / parts);
    if (first < last) consistency_of_rows(psi, valid, rows, cols, first, last, quality);
  });
}
