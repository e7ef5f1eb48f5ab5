/*
 * Counts the 2 x 2 loops of a volume that carry a residue, taking each voxel in turn as the corner
 * of up to three loops. next_along finds the other corners, so wrapped edges need no code of their
 * own, and an axis of one sample yields no loops.
 */
#include "solve/volume/volume_residues.h"

#include "core/phase_math.h"
#include "solve/flow/residues.h"

size_t count_volume_residues(const float* psi, const unsigned char* valid, const volume_shape& shape, size_t* loops) {
  size_t residues = 0, counted = 0;
  const auto ok = [&](size_t i) { return !valid || valid[i]; };
  // Each loop from its corner i, along axes a then b: x-y, x-z, y-z.
  const int planes[3][2] = {{2, 1}, {2, 0}, {1, 0}};
  for (int z = 0; z < shape.depth; ++z)
    for (int y = 0; y < shape.rows; ++y)
      for (int x = 0; x < shape.cols; ++x) {
        const size_t i = (static_cast<size_t>(z) * shape.rows + y) * shape.cols + x;
        if (!ok(i)) continue;
        const int at[3] = {z, y, x};
        for (const auto& plane : planes) {
          const int a = plane[0], b = plane[1];
          size_t ia = 0, ib = 0, iab = 0;
          // ia keeps i's coordinate along b, so at[b] serves for the step from ia too.
          if (!next_along(shape, i, a, at[a], &ia) || !next_along(shape, i, b, at[b], &ib) ||
              !next_along(shape, ia, b, at[b], &iab))
            continue;
          if (!ok(ia) || !ok(ib) || !ok(iab)) continue;
          ++counted;
          const float sum = wrap_to_pi(psi[ia] - psi[i]) + wrap_to_pi(psi[iab] - psi[ia]) +
                            wrap_to_pi(psi[ib] - psi[iab]) + wrap_to_pi(psi[i] - psi[ib]);
          residues += loop_residue(sum) != 0;
        }
      }
  if (loops) *loops = counted;
  return residues;
}
