#pragma once
// Unwrapping a map of any shape on one back end, by any method: the same pass
// as the fixed program (laplacian), or least squares of the wrapped
// differences (ls, irls), with residual refinement and invalid pixels.
#include "gpu/unwrap_settings.h"

// Declares the entry points of one back end's namespace.
#define DECLARE_UNWRAP_MAP(ns)                                                                              \
  namespace ns {                                                                                            \
  /* Whether the back end's device answers (always true on the CPU). */                                    \
  bool backend_available();                                                                                 \
  /* "CPU (OpenBLAS, FFTW)" or "CUDA (CUBLAS, cuFFT)". */                                                  \
  const char* backend_description();                                                                        \
  /* Unwraps a rows x cols row-major map into out. valid (null: all valid) */                              \
  /* marks the pixels that take part; at least one must, and the laplacian */                              \
  /* method needs all. Invalid pixels come out as NaN. */                                                  \
  void unwrap_map(const float* wrapped, const unsigned char* valid, int rows, int cols,                     \
                  const unwrap_settings& settings, float* out, unwrap_report* report);                     \
  }

#ifdef PHASE_BACKEND
DECLARE_UNWRAP_MAP(PHASE_BACKEND)
#endif
