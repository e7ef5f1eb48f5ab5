#include "solve/volume/volume_residues.h"

#include "core/phase_math.h"
#include "solve/flow/residues.h"

size_t count_volume_residues(const float* psi, const unsigned char* valid, const volume_shape& shape, size_t* loops) {
  size_t residues = 0, counted = 0;
  const size_t n = shape.voxels();
  const auto ok = [&](size_t i) { return !valid || valid[i]; };
  // Each loop from its corner i, along axes a then b.
  const int planes[3][2] = {{2, 1}, {2, 0}, {1, 0}};
  for (size_t i = 0; i < n; ++i) {
    if (!ok(i)) continue;
    for (const auto& plane : planes) {
      size_t ia, ib, iab;
      if (!step_along(shape, i, plane[0], 1, &ia) || !step_along(shape, i, plane[1], 1, &ib) ||
          !step_along(shape, ia, plane[1], 1, &iab))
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
