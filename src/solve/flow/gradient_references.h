#pragma once
// Each wrapped gradient's reference: the circular mean of the wrapped
// gradients of its own direction around it. Noise spreads a gradient around
// the true one, and where the true gradient is steep, a draw past pi wraps
// to the far side; taken as the difference nearest the local mean instead,
// it keeps its true turn (a 1 rad/px tilt with noise of 0.7 rad: 1.5 % of
// the wrapped gradients are a turn off, against 0.15 % of the referenced
// ones). The reference also prices the turns that the flow may add: a
// gradient far above its mean costs less to take a turn off than to add one
// (Gaussian deviations: the first turn each way changes the squared
// deviation by 4 pi (pi +- d)).
#include <cstddef>

// Half the width of the square window of gradients that makes the mean:
// 15 x 15. Measured on the accuracy suite's maps, through whole-network
// solves: half-widths of 5, 7 and 10 put 99.828, 99.832 and 99.831 % of
// pixels right at sigma = 0.9, and 7 was best on the earthquake maps.
const int kReferenceHalfWidth = 7;

// Where the local mean is this steep or steeper (rad), the mean itself may
// have wrapped, and the lean fades: full below 1.5, none at pi. Without the
// fade, the earthquake maps' aliased near field put 99.89-99.93 % of their
// pixels right, with it 100 %.
const float kFullLeanBelow = 1.5f;

// Where the window's gradients agree less than this (the length of their
// mean unit vector), the mean says nothing: pure noise gives about 0.07,
// while noise of 0.9 rad on a plane gives 0.45. Below it a gradient is left
// as it is, with lean 0, and the lean fades in up to twice this. Without it,
// pure noise moved gradients at random and made the flow 1.5 to 13 times
// slower than with weights of 1.
const float kLeastCoherence = 0.15f;

// atan2(y, x) within 1e-6 rad by plain arithmetic, so that loops vectorise;
// 0 at the origin.
float fast_atan2(float y, float x);

// gradients: the 2 rows cols wrapped gradients of a map, x then y, numbered as
// the loop network numbers them; present[g]: whether gradient g lies between
// two valid pixels of the map. Moves each present gradient d by whole turns
// to m + wrap(d - m), m its window's circular mean over the present
// gradients of its direction, and sets lean[g] = a wrap(d - m) / pi, in
// [-1, 1], with a the fades for steep and incoherent means: a turn added to
// g then costs 1 + lean[g] times its unit, one taken off 1 - lean[g].
// Gradients that are not present, or whose window's gradients agree less
// than kLeastCoherence, keep their value and lean 0.
// With threads of 2 or more, the two directions run side by side.
void reference_gradients(int rows, int cols, const unsigned char* present, float* gradients, float* lean,
                         int threads = 1);
