#pragma once
// Quality weights derived from the wrapped phase itself, for maps that come
// without a weights file: the phase-derivative variance (Ghiglia and Pritt,
// 1998), the spread of the wrapped differences around each pixel, which is
// large where noise or aliasing make the differences unreliable, and a share
// of the wrapped second differences (Herraez et al., 2002), large where the
// phase bends sharply.

// weights[i] = exp(-(z + s / 5)), where z is the sum of the standard
// deviations of the wrapped x and y differences in the 3 x 3 window around
// pixel i (clamped at the border, counting only differences between valid
// pixels; valid null: all valid), and s the root of the summed squares of
// pixel i's wrapped second differences along the row, the column and both
// diagonals (those whose three pixels are in the map and valid). 1 on a
// plane, falling towards 0 where the differences scatter or the phase bends
// faster than its samples can follow.
void derive_quality_weights(const float* wrapped, const unsigned char* valid, int rows, int cols, float* weights);

// How far gradient d agrees with the gradients before and after it along its
// own direction (x gradients with their left and right neighbours, y
// gradients with those above and below): 1 - 0.5 m / pi, with m the
// magnitude of the mean of wrap(before - d) and wrap(after - d). 1 where the
// gradients run evenly, 0.5 where d is half a turn off them, as a gradient
// across a step of an odd number of half turns is. The flow's derived costs
// take this factor, so that its cuts run along such gradients exactly and
// not a pixel beside them.
float gradient_consistency(float d, float before, float after);
