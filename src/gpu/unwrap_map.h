#pragma once
// Unwrapping a map of any shape on one back end: the same pass as the fixed
// program, with matrices or a fast-transform plan made for the shape.
#include "gpu/unwrap_settings.h"

// Declares the entry points of one back end's namespace.
#define DECLARE_UNWRAP_MAP(ns)                                                                          \
  namespace ns {                                                                                        \
  /* Whether the back end's device answers (always true on the CPU). */                                \
  bool backend_available();                                                                             \
  /* "CPU (OpenBLAS, FFTW)" or "CUDA (cuBLAS, cuFFT)". */                                              \
  const char* backend_description();                                                                    \
  /* Unwraps a rows x cols row-major map into out; returns the time of the */                          \
  /* unwrap itself in milliseconds, without set-up and planning. */                                    \
  float unwrap_map(const float* wrapped, int rows, int cols, const unwrap_settings& settings, float* out); \
  }

#ifdef PHASE_BACKEND
DECLARE_UNWRAP_MAP(PHASE_BACKEND)
#endif
