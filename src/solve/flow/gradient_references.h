#pragma once
// Each wrapped gradient's reference: the circular mean of the wrapped
// gradients of its own direction around it. Noise spreads a gradient around
// the true one, and where the true gradient is steep, a draw past pi wraps
// to the far side; taken as the difference nearest the local mean instead,
// it keeps its true turn. The reference also skews the costs of the turns
// that the flow may add: a gradient far above its mean costs less to take a
// turn off than to add one (Gaussian deviations: the first turn each way
// changes the squared deviation by 4 pi (pi +- d)). docs/flow-solver.md
// gives the measurements behind the constants.
#include <cstddef>

// Half the width of the square window of gradients that makes the mean:
// 15 x 15, the best of the widths tried on the accuracy suite.
const int kReferenceHalfWidth = 7;

// Where the local mean is this steep or steeper (rad), the mean itself may
// have wrapped, and the skew fades: full below 1.5, none at pi.
const float kFullSkewBelow = 1.5f;

// Where the window's gradients agree less than this (the length of their
// mean unit vector), the mean says nothing: pure noise gives about 0.07,
// while noise of 0.9 rad on a plane gives 0.45. Below it a gradient is left
// as it is, with skew 0, and the skew fades in up to twice this: on pure
// noise, moved gradients made the flow slower for nothing.
const float kLeastCoherence = 0.15f;

// atan2(y, x) within 1e-6 rad by plain arithmetic, so that loops vectorise;
// 0 at the origin.
float fast_atan2(float y, float x);

// gradients: the 2 rows cols wrapped gradients of a map, x then y, numbered as
// the loop network numbers them; present[g]: whether gradient g lies between
// two valid pixels of the map. Moves each present gradient d by whole turns
// to m + wrap(d - m), m its window's circular mean over the present
// gradients of its direction, and sets skew[g] = a wrap(d - m) / pi, in
// [-1, 1], with a the fades for steep and incoherent means: a turn added to
// g then costs 1 + skew[g] times its unit, one taken off 1 - skew[g].
// Gradients that are not present, or whose window's gradients agree less
// than kLeastCoherence, keep their value and skew 0.
// With threads of 2 or more, the two directions run side by side.
void reference_gradients(int rows, int cols, const unsigned char* present, float* gradients, float* skew,
                         int threads = 1);
