#pragma once
// Residues: 2x2 loops of a map whose wrapped differences do not sum to 0,
// the sources and sinks of the flow and what the automatic method counts.
#include <cstddef>

#include "core/phase_math.h"

// The residue of a 2x2 loop in turns, from the sum of the wrapped
// differences around it (the x difference above, plus the y difference on
// the right, minus the x difference below and the y difference on the
// left): a few turns at most, rounded in arithmetic that vectorises.
inline int loop_residue(float sum) {
  return static_cast<int>(nearest_whole_of_small(sum * static_cast<float>(1.0 / kTwoPiDouble)));
}

// Residues of the wrapped gradients: 2x2 loops of valid pixels whose wrapped
// differences sum to a nonzero multiple of 2*pi.
size_t count_residues_of(const float* wrapped, const unsigned char* valid, int rows, int cols);

// The 2x2 loops whose four pixels are valid (valid null: all), over which
// residues are counted.
size_t count_valid_loops(const unsigned char* valid, int rows, int cols);
