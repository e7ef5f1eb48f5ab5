#pragma once
// Least squares of the wrapped differences of a volume (Ghiglia and Romero
// 1994, in three dimensions): the phase whose differences along the three
// axes come nearest the wrapped differences. Unweighted, one Poisson solve
// by fast cosine transforms (a discrete Fourier transform along a wrapped
// axis); with invalid voxels or weights, conjugate gradients preconditioned
// by that solve. The fit is then snapped: each voxel takes the whole turns
// from its input that bring it nearest the fit, each separate region of
// valid voxels aligned first to the fit's own constant.
#include "core/status.h"
#include "solve/volume/volume_shape.h"

struct volume_fit_report {
  int cg_iterations = 0;
};

// out: psi plus whole turns at each valid voxel (valid null: all), NaN at
// the rest. weights (null: none) in [0, 1]; an edge weighs the smaller of
// its voxels'. The transforms run on up to `threads` threads.
engine_status unwrap_volume_by_least_squares(const float* psi, const unsigned char* valid, const float* weights,
                                             const volume_shape& shape, int threads, float* out,
                                             volume_fit_report* report);
