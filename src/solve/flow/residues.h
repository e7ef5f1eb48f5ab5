#pragma once
// Residues: 2x2 loops of a map whose wrapped differences do not sum to 0,
// the sources and sinks of the flow and what the automatic method counts.
#include <cstddef>

// Residues of the wrapped gradients: 2x2 loops of valid pixels whose wrapped
// differences sum to a nonzero multiple of 2*pi.
size_t count_residues_of(const float* wrapped, const unsigned char* valid, int rows, int cols);
