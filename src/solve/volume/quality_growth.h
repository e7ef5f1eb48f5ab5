#pragma once
// Unwrapping by quality-guided region growing, in 2-D and 3-D (Herraez et
// al. 2002 for maps; Abdul-Rahman et al. 2007 for volumes). Each voxel's
// reliability is the inverse of its wrapped second differences along the
// lines through it (4 in a plane, 13 in a volume); each edge between two
// valid neighbours weighs the sum of its voxels'. Edges are taken from the
// most reliable down, and each joins the two groups it touches, shifting
// the smaller by the whole turns that make the edge's difference its
// wrapped difference. Noise thus meets the unwrapping last, where it can
// least lead it astray, and a residue's error stays in unreliable ground.
#include <cstddef>

#include "core/status.h"
#include "solve/volume/volume_shape.h"

// out: psi plus whole turns at each valid voxel (valid null: all), NaN at
// the rest. Each separate region of valid voxels keeps the turns of its
// first voxel's group root as 0. Runs on up to `threads` threads.
engine_status unwrap_by_quality_growth(const float* psi, const unsigned char* valid, const volume_shape& shape,
                                       int threads, float* out);
