#pragma once
#include "gpu/device.h"

namespace PHASE_BACKEND {

// Everything one unwrap pass needs, created once by setup_device.
struct engine_state {
  int nrows = 0;
  int ncols = 0;
  const float* Image_Wrapped = nullptr;  // host, row-major; uploaded by every pass

  // Device buffers, row-major.
  float* d_A = nullptr;  // wrapped phase, then the unwrapped phase
  float* d_DCT_XL = nullptr;
  float* d_DCT_XR = nullptr;
  float* d_IDCT_XL = nullptr;
  float* d_IDCT_XR = nullptr;
  float* d_DCT_result1 = nullptr;
  float* d_DCT_result2 = nullptr;  // ends a pass holding the estimate d_phi_accent
  float* d_sin = nullptr;
  float* d_cos = nullptr;
  float* d_temp = nullptr;  // transform scratch and output of get_b

  float* h_unwrapped = nullptr;  // host copy of the result

  int block_size = 0;
  launch_dim threads = {1, 1, 1};
  launch_dim grid = {1, 1, 1};

  dct_plan plan = nullptr;  // when set, transforms use the fast DCT instead of the matrices

  blas_handle handle = nullptr;
  float alpha = 1.0f;
  float beta = 0.0f;

  device_event start_event = nullptr;
  device_event stop_event = nullptr;
};

// Host arrays handed to the device, all row-major.
struct engine_inputs {
  const float* Image_Wrapped;  // nrows x ncols
  const float* DCT_XL;         // nrows x nrows
  const float* DCT_XR;         // ncols x ncols
  const float* IDCT_XL;        // nrows x nrows
  const float* IDCT_XR;        // ncols x ncols
};

// Block of 16 x 16 threads below compute capability 2, else 32 x 32, and a
// grid of ceil(ncols / block) x ceil(nrows / block) blocks, so that every
// element has a thread whatever the image size.
void choose_launch_geometry(int major, int ncols, int nrows, int* block_size, launch_dim* threads,
                            launch_dim* grid);

// Allocates and fills the device buffers, allocates h_unwrapped, chooses the
// launch geometry, creates the BLAS handle, runs one warm-up transform and
// creates the two timing events. A failed allocation or upload ends the
// process through GPUassert.
void setup_device(engine_state* s, int nrows, int ncols, const engine_inputs& in);

// The same for the fast transform: no matrices are uploaded, a DCT plan for
// the shape is made instead, and the warm-up runs one fast forward transform.
void setup_device_fft(engine_state* s, int nrows, int ncols, const float* Image_Wrapped);

// Only what the transforms need, for solvers that bring their own buffers:
// the launch geometry, the BLAS handle, the timing events, and either the
// DCT matrices made for the shape (gemm) or a fast DCT plan (fft).
void setup_transform(engine_state* s, int nrows, int ncols, bool fast);

// Frees everything setup_device, setup_device_fft or setup_transform created.
void release_device(engine_state* s);

}  // namespace PHASE_BACKEND
