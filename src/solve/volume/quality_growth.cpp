#include "solve/volume/quality_growth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/cancellation.h"
#include "core/phase_math.h"
#include "core/side_by_side.h"

namespace {

// The 13 lines through a voxel of a 3 x 3 x 3 neighbourhood, one direction
// of each.
const int kLines[13][3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0},  {0, 1, 1},   {0, 1, -1},  {1, 0, 1},  {1, 0, -1},
                           {1, 1, 0}, {1, -1, 0}, {1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {1, -1, -1}};

// The voxel at coordinates (z, y, x) moved by (dz, dy, dx), across wrapped
// edges; -1 where it leaves the volume.
inline long long moved(const volume_shape& v, int z, int y, int x, int dz, int dy, int dx) {
  const int at[3] = {z + dz, y + dy, x + dx};
  long long index = 0;
  for (int axis = 0; axis < 3; ++axis) {
    int c = at[axis];
    const int n = v.extent(axis);
    if (c < 0 || c >= n) {
      if (!v.wraps_axis(axis)) return -1;
      c = (c + n) % n;
    }
    index = index * n + c;
  }
  return index;
}

// Reliabilities of the voxels of rows [g0, g1) of all the slices' rows in
// turn (row g is row g % rows of slice g / rows): 1 / D, D the root of the
// sum of squared wrapped second differences along each line whose both
// neighbours are valid, scaled to all the lines a voxel of this volume has;
// 0 where no line has. Inside the volume a line's neighbours are a fixed
// offset away; at its faces they are found coordinate by coordinate.
void reliabilities(const float* psi, const unsigned char* valid, const volume_shape& v, long long g0, long long g1,
                   float* reliability) {
  const bool flat = v.depth == 1;
  const int lines = flat ? 4 : 13;  // in a map, the lines of its plane
  int line_of[13], used_lines = 0;
  for (int k = 0; k < 13; ++k)
    if (!flat || kLines[k][0] == 0) line_of[used_lines++] = k;
  long long offset[13];
  for (int k = 0; k < used_lines; ++k) {
    const int* d = kLines[line_of[k]];
    offset[k] = (static_cast<long long>(d[0]) * v.rows + d[1]) * v.cols + d[2];
  }
  for (long long g = g0; g < g1; ++g) {
    const int z = static_cast<int>(g / v.rows), y = static_cast<int>(g % v.rows);
    {
      const bool inner_zy = (flat || (z > 0 && z + 1 < v.depth)) && y > 0 && y + 1 < v.rows;
      for (int x = 0; x < v.cols; ++x) {
        const size_t i = (static_cast<size_t>(z) * v.rows + y) * v.cols + x;
        reliability[i] = 0.0f;
        if (valid && !valid[i]) continue;
        const bool inner = inner_zy && x > 0 && x + 1 < v.cols;
        double sum = 0.0;
        int used = 0;
        for (int k = 0; k < used_lines; ++k) {
          long long a, b;
          if (inner) {
            a = static_cast<long long>(i) - offset[k], b = static_cast<long long>(i) + offset[k];
          } else {
            const int* d = kLines[line_of[k]];
            a = moved(v, z, y, x, -d[0], -d[1], -d[2]);
            b = moved(v, z, y, x, d[0], d[1], d[2]);
            if (a < 0 || b < 0) continue;
          }
          if (valid && (!valid[a] || !valid[b])) continue;
          const double second = static_cast<double>(wrap_to_pi(psi[a] - psi[i])) - wrap_to_pi(psi[i] - psi[b]);
          sum += second * second;
          ++used;
        }
        if (used > 0) reliability[i] = static_cast<float>(1.0 / (std::sqrt(sum * lines / used) + 1e-6));
      }
    }
  }
}

// The keys of the edges from the voxels of rows [g0, g1) (slot i * 3 +
// axis, to the next voxel along the axis): the 12 top bits of the sum of the
// two voxels' reliabilities (its exponent and 3 bits of mantissa, an eighth
// of an octave), which order as the non-negative floats do, and at least 1;
// 0 where there is no such edge between valid voxels. Within a key, edges
// keep the order of their slots, so that the growth reaches voxels near
// each other in turn: on a noisy 64 x 128 x 128 volume, 16 bits took it
// 2-3 times as long for no voxel more right.
void edge_keys(const unsigned char* valid, const float* reliability, const volume_shape& v, long long g0,
               long long g1, uint16_t* keys) {
  for (long long g = g0; g < g1; ++g) {
    const int z = static_cast<int>(g / v.rows), y = static_cast<int>(g % v.rows);
    for (int x = 0; x < v.cols; ++x) {
        const size_t i = (static_cast<size_t>(z) * v.rows + y) * v.cols + x;
        const int at[3] = {z, y, x};
        for (int axis = 0; axis < 3; ++axis) {
          uint16_t key = 0;
          size_t j = 0;
          if ((!valid || valid[i]) && next_along(v, i, axis, at[axis], &j) && (!valid || valid[j])) {
            const float weight = reliability[i] + reliability[j];
            uint32_t bits;
            std::memcpy(&bits, &weight, sizeof bits);
            key = static_cast<uint16_t>(std::max<uint32_t>(bits >> 20, 1));
          }
          keys[i * 3 + static_cast<size_t>(axis)] = key;
        }
    }
  }
}

// A union-find of groups whose members know their whole turns relative to
// their root.
class turn_groups {
 public:
  explicit turn_groups(size_t n) : node_(n), size_(n, 1) {
    for (size_t i = 0; i < n; ++i) node_[i] = {static_cast<uint32_t>(i), 0};
  }
  // The root of i, and i's turns relative to it in *turns; points the path
  // from i straight at the root.
  uint32_t find(uint32_t i, int64_t* turns) {
    uint32_t root = i;
    int64_t total = 0;
    while (node_[root].parent != root) total += node_[root].turns, root = node_[root].parent;
    *turns = total;
    // Each member of the path now points at the root, with its own total.
    for (uint32_t x = i; node_[x].parent != root && node_[x].parent != x;) {
      const node here = node_[x];
      node_[x] = {root, static_cast<int32_t>(total)};
      total -= here.turns;
      x = here.parent;
    }
    return root;
  }
  // Joins b's group to a's, b's members shifted by `shift` turns relative to a's.
  void join(uint32_t root_a, uint32_t root_b, int64_t shift) {
    if (size_[root_a] < size_[root_b]) {
      node_[root_a] = {root_b, static_cast<int32_t>(-shift)}, size_[root_b] += size_[root_a];
    } else {
      node_[root_b] = {root_a, static_cast<int32_t>(shift)}, size_[root_a] += size_[root_b];
    }
  }

 private:
  struct node {
    uint32_t parent;
    int32_t turns;  // relative to the parent; a root's is 0
  };
  std::vector<node> node_;
  std::vector<uint32_t> size_;  // of the groups, at their roots
};

// The edges (slot voxel * 3 + axis) in the order of their keys, largest
// first, ties in slot order, leaving out the edges of key 0 (none): one pass
// of a counting sort.
std::vector<uint32_t> edges_by_key(const std::vector<uint16_t>& keys) {
  std::vector<size_t> start(65537, 0);
  for (const uint16_t k : keys) ++start[65535 - k + 1];
  for (size_t b = 0; b < 65536; ++b) start[b + 1] += start[b];
  const size_t present = start[65535];  // the keys above 0
  std::vector<uint32_t> order(present);
  for (size_t slot = 0; slot < keys.size(); ++slot)
    if (keys[slot] != 0) order[start[65535 - keys[slot]]++] = static_cast<uint32_t>(slot);
  return order;
}

}  // namespace

engine_status unwrap_by_quality_growth(const float* psi, const unsigned char* valid, const volume_shape& v,
                                       int threads, float* out) {
  const size_t n = v.voxels();
  if (n * 3 >= std::numeric_limits<uint32_t>::max())
    return PHASE_FAILURE(failure_kind::bad_input, "the volume holds too many voxels for quality-guided growth");
  // Bands of rows side by side.
  const long long units = static_cast<long long>(v.depth) * v.rows;
  const int parts = parts_side_by_side(threads, n >= (1u << 16), 64, static_cast<int>(std::min<long long>(units, 1 << 20)));
  const auto in_bands = [&](auto&& work) {
    run_parts_side_by_side(threads, parts, [&](int part) { work(units * part / parts, units * (part + 1) / parts); });
  };
  std::vector<float> reliability(n);
  in_bands([&](long long g0, long long g1) { reliabilities(psi, valid, v, g0, g1, reliability.data()); });
  PHASE_STOP_IF_CANCELLED();
  std::vector<uint16_t> keys(3 * n);
  in_bands([&](long long g0, long long g1) { edge_keys(valid, reliability.data(), v, g0, g1, keys.data()); });
  const std::vector<uint32_t> edges = edges_by_key(keys);
  std::vector<uint16_t>().swap(keys);
  PHASE_STOP_IF_CANCELLED();

  turn_groups groups(n);
  for (size_t k = 0; k < edges.size(); ++k) {
    if ((k & 0xfffff) == 0xfffff) PHASE_STOP_IF_CANCELLED();
    const size_t i = edges[k] / 3;
    const int axis = static_cast<int>(edges[k] % 3);
    size_t j = 0;
    next_along(v, i, axis, coordinate(v, i, axis), &j);
    int64_t ti, tj;
    const uint32_t ri = groups.find(static_cast<uint32_t>(i), &ti), rj = groups.find(static_cast<uint32_t>(j), &tj);
    if (ri == rj) continue;
    // j's unwrapped value should be i's plus the wrapped difference.
    const double wanted = psi[i] + kTwoPiDouble * static_cast<double>(ti) + wrap_to_pi(psi[j] - psi[i]);
    const int64_t turns = static_cast<int64_t>(std::llround((wanted - psi[j]) / kTwoPiDouble));
    groups.join(ri, rj, turns - tj);
  }
  for (size_t i = 0; i < n; ++i) {
    if (valid && !valid[i]) {
      out[i] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    int64_t turns;
    groups.find(static_cast<uint32_t>(i), &turns);
    out[i] = static_cast<float>(psi[i] + kTwoPiDouble * static_cast<double>(turns));
  }
  return {};
}
