#pragma once
// What a map brings besides its phase: which pixels are valid, quality
// weights, and whether the method can take them; checked the same way for the
// tool and the Python call.
#include <cstddef>
#include <string>

#include "core/status.h"
#include "solve/methods/unwrap_settings.h"

// valid[i] = 1 where wrapped[i] is finite and mask (null: none; one byte a
// pixel) is nonzero. Returns the number of invalid pixels.
size_t mark_valid_pixels(const float* wrapped, const unsigned char* mask, size_t n, unsigned char* valid);

// The largest phase magnitude a map may hold at a valid pixel, in radians:
// 2^20, where float32 still resolves an eighth of a radian. Beyond it a value
// carries no phase worth the name, and the whole turns added to it could not
// be told apart.
const float kLargestPhase = 1048576.0f;

// A bad_input failure, naming `name` and the first such pixel, unless every
// valid pixel (valid null: all) lies within kLargestPhase of 0.
engine_status check_phase_magnitudes(const std::string& name, const float* wrapped, const unsigned char* valid,
                                     int rows, int cols);

// Weights read as integers, divided by their type's largest value
// (`largest`, 255 for uint8), so that the type's whole range spans [0, 1].
void weights_from_integers(float* weights, size_t n, double largest);

// A bad_input failure, naming `name` and the first bad pixel, unless every
// weight of a valid pixel is a number in [0, 1] and some edge between two valid pixels (valid
// null: all) weighs more than 0: with none, nothing ties any pixel to
// another, and every unwrapping would be as good as any other. `what` names
// the values in the message: "weights", or "coherence" for a coherence map.
engine_status check_weights(const std::string& name, const float* weights, const unsigned char* valid, int rows,
                            int cols, const char* what = "weights");

// The phase variance that a coherence gamma allows through `looks` looks,
// by the Cramer-Rao bound (Rodriguez and Martin, 1992):
// (1 - gamma^2) / (2 looks gamma^2), in rad^2; infinite at gamma 0.
double coherence_phase_variance(double gamma, double looks);

// Quality weights from a coherence map: w = v0 / (v0 + v), v the phase
// variance of the pixel's coherence (coherence_phase_variance) and v0 that
// of kHalfWeightPhaseSigma. A turn across an edge then costs about as much
// as the phase there can be trusted: nearly full in coherent ground, nearly
// nothing where the phase is noise, so that the flow routes its corrections
// through decorrelated ground.
const double kHalfWeightPhaseSigma = 0.5;
void weights_from_coherence(const float* coherence, size_t n, double looks, float* weights);

// A bad_input failure, naming `name`, unless a map with these counts can be
// unwrapped by the method: some pixel valid, and for the laplacian method
// none invalid and no weights.
engine_status check_unwrappable(const std::string& name, size_t invalid, size_t pixels, unwrap_method method,
                                bool has_weights);
