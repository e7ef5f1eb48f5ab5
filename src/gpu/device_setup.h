#pragma once
// The fixed unwrap pass's own state, created once by setup_device: its device
// buffers with their specified names, the host result buffer and the two
// timing events. The transforms' state is the transform context beside it.
#include "gpu/transform2d.h"

struct fixed_pass_buffers {
  const backend_ops* ops = nullptr;
  int nrows = 0;
  int ncols = 0;
  const float* Image_Wrapped = nullptr;  // host, row-major; uploaded by every pass

  // Device buffers, row-major.
  float* d_A = nullptr;  // wrapped phase, then the unwrapped phase
  float* d_DCT_result1 = nullptr;
  float* d_DCT_result2 = nullptr;  // ends a pass holding the estimate d_phi_accent
  float* d_sin = nullptr;
  float* d_cos = nullptr;
  float* d_temp = nullptr;  // transform scratch and output of get_b

  float* h_unwrapped = nullptr;  // host copy of the result

  backend_event* start_event = nullptr;
  backend_event* stop_event = nullptr;
};

// Host arrays handed to the device, all row-major.
struct engine_inputs {
  const float* Image_Wrapped;  // nrows x ncols
  const float* DCT_XL;         // nrows x nrows
  const float* DCT_XR;         // ncols x ncols
  const float* IDCT_XL;        // nrows x nrows
  const float* IDCT_XR;        // ncols x ncols
};

// Which step of the set-up failed, for the fixed program's messages.
enum class setup_step { buffers, device_properties };

// Allocates and fills the device buffers (the wrapped phase and the four
// matrices, uploaded in turn, then the work buffers), allocates h_unwrapped,
// reads the device's properties where it has any, creates the BLAS handle,
// runs one warm-up transform and creates the two timing events. Returns the
// first failed allocation or upload with the file and line of its call
// (*failed_step says which step). The statuses of the BLAS handle, the
// warm-up and the events are not examined.
engine_status setup_device(const backend_ops& ops, transform_context* t, fixed_pass_buffers* s, int nrows,
                           int ncols, const engine_inputs& in, setup_step* failed_step = nullptr);

// The pass's buffers, result and events for a transform context made by
// create_transform_context, with every status examined: the general tool's
// laplacian method. Uploads nothing yet; each pass uploads Image_Wrapped.
engine_status create_fixed_pass(const backend_ops& ops, fixed_pass_buffers* s, int nrows, int ncols,
                                const float* Image_Wrapped);

// Frees the buffers and events; safe on a partly set-up state.
void release_fixed_pass(fixed_pass_buffers* s);
