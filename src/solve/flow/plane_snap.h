#pragma once
// Puts each pixel of an unwrapped map on the whole turn nearest the plane
// fitted to its neighbours. The flow corrects gradients, and each of its
// gradients compares a pixel with one neighbour: where noise pulls a pixel
// and its few neighbours apart by more than pi, the gradients may agree on
// the wrong turn for the pixel. The plane through the 80 pixels around it
// is a far better guess of where the pixel belongs: the pixels a noisy flow
// puts on the wrong turn are nearly all alone, and most of them move back
// (docs/flow-solver.md).
#include <cstddef>

// Half the width of the square window of the plane: 9 x 9, the best of the
// widths tried on a noisy tilt. Pixels nearer the border or an invalid pixel
// than this keep their turn.
const int kPlaneHalfWidth = 4;

// Where the neighbours scatter about their plane by this much or more (rms,
// rad), the plane says little: a step, curvature or noise too heavy for a
// pixel's turn to be read off its neighbours, and the pixel keeps its turn.
const double kPlaneScatterBelow = 1.6;

// unwrapped: rows x cols row-major result of an unwrapper, equal to the
// wrapped phase psi plus whole turns at the valid pixels (valid null: all).
// Moves each valid pixel whose window of neighbours is whole and valid, and
// scatters by less than kPlaneScatterBelow about its least-squares plane, to
// psi plus the whole turns nearest that plane, where that is another turn.
// Every decision reads the map as it came in. Returns the pixels moved. In
// bands of rows on up to `threads` threads; the result does not depend on
// them.
size_t snap_to_local_planes(int rows, int cols, const float* psi, const unsigned char* valid, float* unwrapped,
                            int threads = 1);
