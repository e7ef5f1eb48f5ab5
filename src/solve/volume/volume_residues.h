#pragma once
// Residues of a volume: the 2 x 2 loops of its three planes (x-y, x-z,
// y-z) whose wrapped differences do not sum to 0, loops across a wrapped
// edge included. In 3-D they string together into lines through the
// volume; their number still says how far least squares can be trusted.
#include <cstddef>

#include "solve/volume/volume_shape.h"

// Residues over loops of four valid voxels (valid null: all), and the number
// of such loops into *loops.
size_t count_volume_residues(const float* psi, const unsigned char* valid, const volume_shape& shape, size_t* loops);
