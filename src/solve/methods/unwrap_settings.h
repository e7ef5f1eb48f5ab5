#pragma once
// How a map is unwrapped; shared by every back end and the programs that
// choose among them.
#include <cstddef>
#include <string>

#include "solve/methods/connected_components.h"

enum class transform_kind {
  fft,   // fast DCT (FFTW on the CPU, cuFFT on the GPU)
  gemm,  // dense products with DCT matrices made for the shape
};

enum class unwrap_method {
  laplacian,  // the Laplacian estimate of phase_unwrap (integrates sin of the differences)
  ls,         // unweighted least squares of the wrapped differences
  irls,       // iteratively reweighted least squares towards an L1 fit, for heavy noise
  mcf,        // minimum L1-norm corrections by a minimum-cost flow (on the host)
  quality,    // quality-guided region growing (on the host), in 2-D and 3-D
  automatic,  // ls where the wrapped gradients have almost no residues; else mcf
};

// The automatic method takes least squares up to this fraction of 2x2 loops
// with a residue, and the flow above it. Chosen on the cases of
// scripts/accuracy: least squares got every pixel right up to about 0.1 %
// (peaks at 1.5 rad/px, a random smooth field, a 1 rad/px tilt), and fell
// to 99.97 % at 0.2 % on the tilt and to 55 % at 0.5 % on an earthquake
// interferogram, where the flow got 100 % and 99.2 %. Above it the flow
// runs at every size: reweighted least squares, faster, got 96.9 % on peaks
// at 4096 x 4096 with 0.7 rad of noise and 33 % on a 2048 x 2048 tilt,
// where the flow got 99.975 % and 99.95 %.
const double kAutomaticResidueFraction = 0.0005;

// --refine auto: correct until no 2*pi integer changes, at most this often.
const int kRefineAuto = -1;
const int kMaxAutoRefinements = 8;

struct unwrap_settings {
  transform_kind transform = transform_kind::fft;
  // The defaults, chosen on the cases of scripts/accuracy: least squares
  // where it is right, the flow where noise or aliasing make residues.
  // Refinement gained nothing measurable and cost two to four times the time.
  unwrap_method method = unwrap_method::automatic;
  int refine = 0;  // rounds of residual correction, or kRefineAuto
  // The looks averaged into each pixel of a coherence map (its equivalent
  // number of looks), which sets the phase variance a coherence allows.
  double looks = 1.0;
  // Connected components, where a frame asks for them: regions smaller than
  // this fraction of the map, and pixels of lower coherence, are labelled 0.
  double smallest_component = kSmallestComponentFraction;
  float least_component_coherence = kLeastComponentCoherence;
};

// The method of a name as the tool and the Python call take it: ls, irls,
// laplacian, mcf, quality, or auto.
inline bool method_from_name(const char* name, unwrap_method* m) {
  const std::string n = name;
  if (n == "auto") *m = unwrap_method::automatic;
  else if (n == "ls") *m = unwrap_method::ls;
  else if (n == "irls") *m = unwrap_method::irls;
  else if (n == "laplacian") *m = unwrap_method::laplacian;
  else if (n == "mcf") *m = unwrap_method::mcf;
  else if (n == "quality") *m = unwrap_method::quality;
  else return false;
  return true;
}

// What a run did, for the summary line.
struct unwrap_report {
  float ms = 0.0f;           // the unwrap itself, without set-up and planning
  int refinements = 0;       // rounds of residual correction run
  int cg_iterations = 0;     // conjugate-gradient iterations, all rounds together
  size_t residues = 0;       // residues of the wrapped gradients (mcf and auto, which count them)
  unwrap_method path = unwrap_method::ls;  // the method that ran: auto's choice, or the one asked for
};

inline const char* transform_name(transform_kind kind) { return kind == transform_kind::gemm ? "gemm" : "fft"; }

inline const char* method_name(unwrap_method m) {
  switch (m) {
    case unwrap_method::laplacian: return "laplacian";
    case unwrap_method::ls: return "ls";
    case unwrap_method::irls: return "irls";
    case unwrap_method::mcf: return "mcf";
    case unwrap_method::quality: return "quality";
    default: return "auto";
  }
}
