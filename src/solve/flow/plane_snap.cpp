#include "solve/flow/plane_snap.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/phase_math.h"
#include "core/side_by_side.h"
#include "core/vector_clones.h"
#include "solve/flow/band_margins.h"

namespace {

const int kWidth = 2 * kPlaneHalfWidth + 1;

// From this many centre rows a band, the map is snapped in kSnapBands bands
// of rows side by side.
const int kSnapBands = 4;
const int kSnapBandRowsFrom = 64;

// The sums over a window's width of one row, at each column whose window
// lies within the row: of the values, of the values times their column
// offset from the centre, of their squares, and of the invalid pixels.
struct row_sums {
  std::vector<double> values, by_offset, squares;
  std::vector<int> invalid;
  explicit row_sums(int cols) : values(cols), by_offset(cols), squares(cols), invalid(cols) {}
};

// value and bad are scratch rows of cols entries; without valid, the
// invalid counts stay 0. Each sum runs along the row: the window's first
// sums directly, the rest by what enters and leaves it (the offsets' sum
// from x(c + 1) = x(c) + h v(c - h) + (h + 1) v(c + h + 1) - s(c + 1)).
void sum_row(const float* unwrapped, const unsigned char* valid, int cols, std::vector<double>& value,
             std::vector<int>& bad, row_sums* sums) {
  const int h = kPlaneHalfWidth;
  for (int c = 0; c < cols; ++c) value[c] = valid && !valid[c] ? 0.0 : unwrapped[c];
  double s = 0.0, x = 0.0, q = 0.0;
  for (int d = -h; d <= h; ++d) s += value[h + d], x += d * value[h + d], q += value[h + d] * value[h + d];
  for (int c = h;; ++c) {
    sums->values[c] = s, sums->by_offset[c] = x, sums->squares[c] = q;
    if (c + h + 1 >= cols) break;
    const double leaving = value[c - h], entering = value[c + h + 1];
    s += entering - leaving;
    q += entering * entering - leaving * leaving;
    x += h * leaving + (h + 1) * entering - s;
  }
  if (!valid) return;
  for (int c = 0; c < cols; ++c) bad[c] = !valid[c];
  int b = 0;
  for (int d = -h; d <= h; ++d) b += bad[h + d];
  for (int c = h;; ++c) {
    sums->invalid[c] = b;
    if (c + h + 1 >= cols) break;
    b += bad[c + h + 1] - bad[c - h];
  }
}

// The sums over the whole window at each column of the centre row, from the
// ring's row sums: for the first centre row directly, then by the rows that
// enter and leave the window, as in sum_row.
struct window_sums {
  std::vector<double> values, by_column, by_row, squares;
  std::vector<int> invalid;
  explicit window_sums(int cols) : values(cols), by_column(cols), by_row(cols), squares(cols), invalid(cols) {}
};

// The window whose first row is map row `first`, which sits in the ring at
// first modulo its size.
void first_window(const std::vector<row_sums>& ring, int first, int cols, window_sums* w) {
  const int h = kPlaneHalfWidth;
  const int slots = static_cast<int>(ring.size());
  for (int c = h; c + h < cols; ++c) {
    double s = 0.0, x = 0.0, y = 0.0, q = 0.0;
    int b = 0;
    for (int d = -h; d <= h; ++d) {
      const row_sums& r = ring[(first + h + d) % slots];
      s += r.values[c], x += r.by_offset[c], y += d * r.values[c], q += r.squares[c], b += r.invalid[c];
    }
    w->values[c] = s, w->by_column[c] = x, w->by_row[c] = y, w->squares[c] = q, w->invalid[c] = b;
  }
}

// The window's sums over columns [begin, end), moved one row down: the
// arrays as parameters that do not overlap, where through the vectors the
// loop needed more checks of overlap than the compiler makes, and stayed
// scalar.
void slide_sums(int begin, int end, const double* PHASE_RESTRICT leaving_values,
                const double* PHASE_RESTRICT entering_values, const double* PHASE_RESTRICT leaving_offsets,
                const double* PHASE_RESTRICT entering_offsets, const double* PHASE_RESTRICT leaving_squares,
                const double* PHASE_RESTRICT entering_squares, double* PHASE_RESTRICT values,
                double* PHASE_RESTRICT by_row, double* PHASE_RESTRICT by_column, double* PHASE_RESTRICT squares) {
  const int h = kPlaneHalfWidth;
  for (int c = begin; c < end; ++c) {
    const double s = values[c] + (entering_values[c] - leaving_values[c]);
    by_row[c] += h * leaving_values[c] + (h + 1) * entering_values[c] - s;
    values[c] = s;
    by_column[c] += entering_offsets[c] - leaving_offsets[c];
    squares[c] += entering_squares[c] - leaving_squares[c];
  }
}

void next_window(const row_sums& leaving, const row_sums& entering, int cols, window_sums* w) {
  const int h = kPlaneHalfWidth;
  slide_sums(h, cols - h, leaving.values.data(), entering.values.data(), leaving.by_offset.data(),
             entering.by_offset.data(), leaving.squares.data(), entering.squares.data(), w->values.data(),
             w->by_row.data(), w->by_column.data(), w->squares.data());
  for (int c = h; c + h < cols; ++c) w->invalid[c] += entering.invalid[c] - leaving.invalid[c];
}

// Centre rows [begin, end) of the map, their windows' rows beyond them read
// from `before`, the map's rows [begin - h, begin) as they came in, and
// `after`, its rows [end, end + h) (either null where no band lies there,
// and the rows are read from the map, which no band moves there).
size_t snap_rows(int cols, const float* psi, const unsigned char* valid, float* unwrapped, int begin,
                 int end, const float* before, const float* after) {
  const int h = kPlaneHalfWidth;
  // A ring of the row sums of the window's rows and of the row that last
  // left it, each made as its row enters the window and so from the map as
  // it came in, before any of it moved.
  const int slots = kWidth + 1;
  std::vector<row_sums> ring(slots, row_sums(cols));
  std::vector<double> value(cols);
  std::vector<int> bad(cols);
  window_sums w(cols);
  const auto row_of = [&](int r) { return static_cast<size_t>(r) * cols; };
  const auto enter = [&](int r) {
    const float* in = before && r < begin  ? before + static_cast<size_t>(r - (begin - h)) * cols
                      : after && r >= end ? after + static_cast<size_t>(r - end) * cols
                                          : unwrapped + row_of(r);
    sum_row(in, valid ? valid + row_of(r) : nullptr, cols, value, bad, &ring[r % slots]);
  };
  for (int r = begin - h; r <= begin + h; ++r) enter(r);
  first_window(ring, begin - h, cols, &w);
  // Offsets are symmetric about the centre, which sits at their mean: the
  // plane's value there is the neighbours' mean, and its slopes are the
  // offset-weighted sums over the offsets' sum of squares.
  const double others = kWidth * kWidth - 1;
  double offset_squares = 0.0;
  for (int d = -h; d <= h; ++d) offset_squares += kWidth * d * d;
  size_t moved = 0;
  for (int r = begin; r < end; ++r) {
    if (r > begin) {  // row r - h - 1 leaves the window, row r + h enters
      enter(r + h);
      next_window(ring[(r - h - 1) % slots], ring[(r + h) % slots], cols, &w);
    }
    for (int c = h; c + h < cols; ++c) {
      if (w.invalid[c]) continue;
      const size_t i = row_of(r) + c;
      const double centre = unwrapped[i];
      const double mean = (w.values[c] - centre) / others;
      const double slope_x = w.by_column[c] / offset_squares, slope_y = w.by_row[c] / offset_squares;
      const double scatter = ((w.squares[c] - centre * centre) - others * mean * mean -
                              (slope_x * slope_x + slope_y * slope_y) * offset_squares) /
                             others;
      // The turn nearest the plane is another only if the pixel lies more
      // than half a turn from it.
      if (!(std::fabs(centre - mean) > 0.5 * kTwoPiDouble) || !(scatter < kPlaneScatterBelow * kPlaneScatterBelow))
        continue;
      const double snapped = psi[i] + kTwoPiDouble * round_half_away((mean - psi[i]) / kTwoPiDouble);
      if (std::fabs(snapped - centre) > 0.5 * kTwoPiDouble) {
        unwrapped[i] = static_cast<float>(snapped);
        ++moved;
      }
    }
  }
  return moved;
}

}  // namespace

size_t snap_to_local_planes(int rows, int cols, const float* psi, const unsigned char* valid, float* unwrapped,
                            int threads) {
  const int h = kPlaneHalfWidth;
  if (rows < kWidth || cols < kWidth) return 0;
  // The centre rows in bands, as many whatever the threads, so that the
  // result is the same with any.
  const int centre_rows = rows - 2 * h;
  const int bands = centre_rows >= kSnapBands * kSnapBandRowsFrom ? kSnapBands : 1;
  const auto band_begin = [&](int b) { return h + centre_rows * b / bands; };
  std::vector<int> edges;
  for (int b = 1; b < bands; ++b) edges.push_back(band_begin(b));
  const band_margins margins(unwrapped, cols, h, edges);
  std::vector<size_t> moved(static_cast<size_t>(bands), 0);
  run_parts_side_by_side(threads, bands, [&](int b) {
    moved[b] = snap_rows(cols, psi, valid, unwrapped, band_begin(b), band_begin(b + 1), margins.before(b),
                         margins.after(b));
  });
  size_t total = 0;
  for (const size_t m : moved) total += m;
  return total;
}
