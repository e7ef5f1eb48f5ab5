#pragma once
// How a map is unwrapped; shared by every back end and the programs that
// choose among them.

enum class transform_kind {
  fft,   // fast DCT (FFTW on the CPU, cuFFT on the GPU)
  gemm,  // dense products with DCT matrices made for the shape
};

struct unwrap_settings {
  transform_kind transform = transform_kind::fft;
};

inline const char* transform_name(transform_kind kind) { return kind == transform_kind::gemm ? "gemm" : "fft"; }
