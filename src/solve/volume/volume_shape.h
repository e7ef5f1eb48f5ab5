#pragma once
// A volume of depth x rows x cols samples, z slowest, x fastest, and which of
// its axes wrap around (the last sample of a periodic axis neighbours its
// first). A 2-D map is a volume of depth 1.
#include <array>
#include <cstddef>

struct volume_shape {
  int depth = 1, rows = 1, cols = 1;
  std::array<bool, 3> wraps{false, false, false};  // z, y, x

  size_t voxels() const { return static_cast<size_t>(depth) * rows * cols; }
  int extent(int axis) const { return axis == 0 ? depth : axis == 1 ? rows : cols; }
  size_t stride(int axis) const {
    return axis == 0 ? static_cast<size_t>(rows) * cols : axis == 1 ? static_cast<size_t>(cols) : 1;
  }
  // A wrapped axis of fewer than 3 samples has no distinct neighbours across
  // its edge (2 samples are already neighbours), so it does not wrap.
  bool wraps_axis(int axis) const { return wraps[axis] && extent(axis) > 2; }
};

// The coordinate of voxel i along an axis.
inline int coordinate(const volume_shape& v, size_t i, int axis) {
  return static_cast<int>((i / v.stride(axis)) % static_cast<size_t>(v.extent(axis)));
}

// The voxel `step` (-1 or +1) along an axis from voxel i, across the edge
// where the axis wraps; false where there is none.
inline bool step_along(const volume_shape& v, size_t i, int axis, int step, size_t* j) {
  const int at = coordinate(v, i, axis), n = v.extent(axis);
  const size_t s = v.stride(axis);
  int to = at + step;
  if (to < 0 || to >= n) {
    if (!v.wraps_axis(axis)) return false;
    to = (to + n) % n;
  }
  *j = i - static_cast<size_t>(at) * s + static_cast<size_t>(to) * s;
  return true;
}

// The voxel after i along an axis, i at coordinate `at` of it, across the
// edge where the axis wraps; false where there is none. The same as
// step_along(v, i, axis, 1, j), without the division.
inline bool next_along(const volume_shape& v, size_t i, int axis, int at, size_t* j) {
  const int n = v.extent(axis);
  if (n < 2) return false;
  if (at + 1 < n) {
    *j = i + v.stride(axis);
    return true;
  }
  if (!v.wraps_axis(axis)) return false;
  *j = i - static_cast<size_t>(n - 1) * v.stride(axis);
  return true;
}
