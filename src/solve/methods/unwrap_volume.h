#pragma once
// Volumes (z, y, x) unwrapped jointly, and maps whose axes wrap around: on
// the host, by least squares over the volume (ls), quality-guided region
// growing (quality), the minimum-cost flow over a network that closes over
// the wrapped edges (mcf, maps only), or auto, which takes least squares
// where the loops of all three planes hold almost no residues, as it does
// for maps, and otherwise the flow for a map and the growth for a volume.
#include <string>

#include "core/status.h"
#include "solve/methods/unwrap_settings.h"
#include "solve/volume/volume_shape.h"

struct volume_report {
  unwrap_method path = unwrap_method::ls;  // auto's choice, or the method asked for
  size_t residues = 0;                     // counted by auto and by the flow
  size_t invalid = 0;                      // NaN, infinite or masked out
  int cg_iterations = 0;
  float ms = 0.0f;  // the unwrap itself
};

// Unwraps the volume psi (shape.voxels() samples, x fastest) into out: psi
// plus whole turns at valid voxels, NaN at the rest. mask (null: none) is
// nonzero where valid; weights (null: none) in [0, 1], for ls. name names
// the input in messages. Every failure, out of memory included, is returned.
engine_status unwrap_volume(const std::string& name, const float* psi, const unsigned char* mask,
                            const float* weights, const volume_shape& shape, unwrap_method method, int threads,
                            float* out, volume_report* report);
