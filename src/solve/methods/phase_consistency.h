#pragma once
// A quality estimated from the wrapped phase alone, for maps that come
// without a coherence map: how consistent the phase differences are around
// each pixel. Where the phase holds a signal, neighbouring differences agree
// (a fringe pattern of any slope has differences that change slowly), and
// their unit phasors add up; where it is noise, the differences are spread
// over the whole circle, and their phasors cancel.
#include <cstddef>

// The window's half-width: 15 x 15 pixels, 210 differences along each axis,
// so that noise averages to about 0.06 and seldom beyond 0.2.
const int kConsistencyRadius = 7;

// Below this the phase is taken for noise. With Gaussian phase noise of
// standard deviation s on each pixel the consistency is about exp(-s^2):
// 0.61 at s = 0.7 rad, 0.45 at 0.9 and 0.30 at 1.1; pure noise gives about
// 0.06.
const float kLeastConsistency = 0.2f;

// quality[i] (rows x cols, row-major): over the horizontal and the vertical
// differences wrap(psi[j] - psi[i]) between valid pixels (valid null: all)
// inside the window around pixel i, (|sum of e^(i dx)| + |sum of e^(i dy)|)
// / (their number); 1 for a noiseless plane, 0 where the window holds no
// such difference. Invalid pixels get 0. Large maps are cut into bands of
// rows for up to `threads` threads.
void estimate_phase_consistency(const float* psi, const unsigned char* valid, int rows, int cols, float* quality,
                                int threads);
