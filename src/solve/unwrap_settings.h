#pragma once
// How a map is unwrapped; shared by every back end and the programs that
// choose among them.
#include <cstddef>
#include <string>

enum class transform_kind {
  fft,   // fast DCT (FFTW on the CPU, cuFFT on the GPU)
  gemm,  // dense products with DCT matrices made for the shape
};

enum class unwrap_method {
  laplacian,  // the Laplacian estimate of phase_unwrap (integrates sin of the differences)
  ls,         // unweighted least squares of the wrapped differences
  irls,       // iteratively reweighted least squares towards an L1 fit, for heavy noise
  mcf,        // minimum L1-norm corrections by a minimum-cost flow (on the host)
};

// --refine auto: correct until no 2*pi integer changes, at most this often.
const int kRefineAuto = -1;
const int kMaxAutoRefinements = 8;

struct unwrap_settings {
  transform_kind transform = transform_kind::fft;
  // The defaults, chosen on the cases of scripts/accuracy: least squares gets
  // at least 99.98 % of pixels right on clean maps and up to sigma = 0.5 rad
  // of noise, where the Laplacian method gets a third. Refinement gained
  // nothing measurable there and cost two to four times the time.
  unwrap_method method = unwrap_method::ls;
  int refine = 0;  // rounds of residual correction, or kRefineAuto
};

// The method of a name as the tool and the Python call take it: ls, irls,
// laplacian, mcf, or auto for the default method.
inline bool method_from_name(const char* name, unwrap_method* m) {
  const std::string n = name;
  if (n == "auto") *m = unwrap_settings().method;
  else if (n == "ls") *m = unwrap_method::ls;
  else if (n == "irls") *m = unwrap_method::irls;
  else if (n == "laplacian") *m = unwrap_method::laplacian;
  else if (n == "mcf") *m = unwrap_method::mcf;
  else return false;
  return true;
}

// What a run did, for the summary line.
struct unwrap_report {
  float ms = 0.0f;           // the unwrap itself, without set-up and planning
  int refinements = 0;       // rounds of residual correction run
  int cg_iterations = 0;     // conjugate-gradient iterations, all rounds together
  size_t residues = 0;       // residues of the wrapped gradients (mcf, which finds them)
};

inline const char* transform_name(transform_kind kind) { return kind == transform_kind::gemm ? "gemm" : "fft"; }

inline const char* method_name(unwrap_method m) {
  switch (m) {
    case unwrap_method::laplacian: return "laplacian";
    case unwrap_method::ls: return "ls";
    case unwrap_method::irls: return "irls";
    default: return "mcf";
  }
}
