/*
 * Builds and tears down the device buffers, host result and timing events that the fixed unwrap
 * pass works on. Both entry points reset the state through begin and then run the same allocation
 * steps; setup_device also uploads the transform matrices and runs a warm-up product, while
 * create_fixed_pass leaves the transforms to its caller. A failed allocation returns at once and
 * leaves the earlier buffers recorded in the state, so that release_fixed_pass can still free
 * them.
 */
#include "gpu/device_setup.h"

#include <cstdlib>

// Checks a device call at its call site: a failure returns from set-up with
// this file and line, which the fixed program's GPUassert shows.
#define GPU_CHECK(call)                                   \
  do {                                                    \
    engine_status check_status_ = (call);                 \
    if (!check_status_.ok()) {                            \
      check_status_.file = __FILE__;                      \
      check_status_.line = __LINE__;                      \
      return check_status_;                               \
    }                                                     \
  } while (0)

namespace {

// The product is formed in size_t, so a large image does not overflow int; 480 x 640 gives
// 1,228,800 bytes.
size_t image_bytes_of(const fixed_pass_buffers& s) { return sizeof(float) * static_cast<size_t>(s.nrows) * s.ncols; }

engine_status allocate_wrapped_phase(fixed_pass_buffers* s, const float* Image_Wrapped) {
  const backend_ops& ops = *s->ops;
  auto device_malloc = [&](float** d_ptr, size_t bytes) { return ops.alloc(d_ptr, bytes); };
  auto device_upload = [&](float* d_dst, const float* h_src, size_t bytes) { return ops.upload(d_dst, h_src, bytes); };
  // Only the pointer is kept, so the host array must outlive the state: later passes upload from
  // it again.
  s->Image_Wrapped = Image_Wrapped;
  GPU_CHECK(device_malloc(&s->d_A, image_bytes_of(*s)));
  GPU_CHECK(device_upload(s->d_A, Image_Wrapped, image_bytes_of(*s)));
  return {};
}

// Allocates the four transform matrices in turn and uploads each.
engine_status upload_matrices(fixed_pass_buffers* s, transform_context* t, const engine_inputs& in) {
  const backend_ops& ops = *s->ops;
  auto device_malloc = [&](float** d_ptr, size_t bytes) { return ops.alloc(d_ptr, bytes); };
  auto device_upload = [&](float* d_dst, const float* h_src, size_t bytes) { return ops.upload(d_dst, h_src, bytes); };
  // The left matrices are square in the rows and the right ones in the columns: for 480 x 640,
  // 921,600 and 1,638,400 bytes.
  const size_t left_bytes = sizeof(float) * static_cast<size_t>(s->nrows) * s->nrows;
  const size_t right_bytes = sizeof(float) * static_cast<size_t>(s->ncols) * s->ncols;
  GPU_CHECK(device_malloc(&t->d_DCT_XL, left_bytes));
  GPU_CHECK(device_upload(t->d_DCT_XL, in.DCT_XL, left_bytes));
  GPU_CHECK(device_malloc(&t->d_DCT_XR, right_bytes));
  GPU_CHECK(device_upload(t->d_DCT_XR, in.DCT_XR, right_bytes));
  GPU_CHECK(device_malloc(&t->d_IDCT_XL, left_bytes));
  GPU_CHECK(device_upload(t->d_IDCT_XL, in.IDCT_XL, left_bytes));
  GPU_CHECK(device_malloc(&t->d_IDCT_XR, right_bytes));
  GPU_CHECK(device_upload(t->d_IDCT_XR, in.IDCT_XR, right_bytes));
  return {};
}

engine_status allocate_work_buffers(fixed_pass_buffers* s) {
  const backend_ops& ops = *s->ops;
  auto device_malloc = [&](float** d_ptr, size_t bytes) { return ops.alloc(d_ptr, bytes); };
  const size_t image_bytes = image_bytes_of(*s);
  GPU_CHECK(device_malloc(&s->d_DCT_result1, image_bytes));
  GPU_CHECK(device_malloc(&s->d_DCT_result2, image_bytes));
  GPU_CHECK(device_malloc(&s->d_sin, image_bytes));
  GPU_CHECK(device_malloc(&s->d_cos, image_bytes));
  GPU_CHECK(device_malloc(&s->d_temp, image_bytes));
  return {};
}

// The host result buffer, and the device's properties where it has any (the
// CUDA back end chooses its launch shape from them).
engine_status prepare_result_and_properties(fixed_pass_buffers* s, setup_step* failed_step) {
  const size_t image_bytes = image_bytes_of(*s);
  // malloc(0) may return null, which would read as out of memory, so an empty image still asks for
  // one byte.
  s->h_unwrapped = static_cast<float*>(malloc(image_bytes > 0 ? image_bytes : 1));
  if (!s->h_unwrapped)
    return PHASE_FAILURE(failure_kind::out_of_memory,
                         "cannot allocate " + std::to_string(image_bytes) + " bytes of host memory for the result");
  if (s->ops->compute_major) {
    int major = 0;
    // call_line is taken on the same source line as the call, so the status reports where the call
    // stands and not where it is checked.
    engine_status status = s->ops->compute_major(&major); const int call_line = __LINE__;
    if (!status.ok()) {
      status.file = __FILE__;
      status.line = call_line;
      *failed_step = setup_step::device_properties;
      return status;
    }
  }
  return {};
}

// Overwrites every field without freeing anything, so a state that still holds buffers must go
// through release_fixed_pass first.
void begin(const backend_ops& ops, fixed_pass_buffers* s, int nrows, int ncols) {
  *s = fixed_pass_buffers();
  s->ops = &ops;
  s->nrows = nrows;
  s->ncols = ncols;
}

}  // namespace

engine_status setup_device(const backend_ops& ops, transform_context* t, fixed_pass_buffers* s, int nrows,
                           int ncols, const engine_inputs& in, setup_step* failed_step) {
  setup_step step = setup_step::buffers;
  // A caller that passes null gets the local variable instead, so the writes below need no test.
  if (!failed_step) failed_step = &step;
  *failed_step = setup_step::buffers;
  begin(ops, s, nrows, ncols);
  begin_transform_context(t, ops, nrows, ncols);
  PHASE_TRY(allocate_wrapped_phase(s, in.Image_Wrapped));
  PHASE_TRY(upload_matrices(s, t, in));
  PHASE_TRY(allocate_work_buffers(s));
  // Changes failed_step only when the property query fails; a failed host allocation in it still
  // counts as the buffers step.
  PHASE_TRY(prepare_result_and_properties(s, failed_step));

  create_transform_blas(t);

  // Warm-up: the first product initialises the BLAS library outside the
  // timed loop. d_sin holds nothing yet; the first pass overwrites the output.
  transform2d(*t, t->d_DCT_XL, s->d_sin, t->d_DCT_XR, s->d_temp, s->d_DCT_result1);

  ops.event_create(&s->start_event);
  ops.event_create(&s->stop_event);
  return {};
}

// Needs ops and the size only; failures come back through the status, and the step that failed is
// not passed on.
engine_status create_fixed_pass(const backend_ops& ops, fixed_pass_buffers* s, int nrows, int ncols,
                                const float* Image_Wrapped) {
  setup_step step;
  begin(ops, s, nrows, ncols);
  PHASE_TRY(allocate_wrapped_phase(s, Image_Wrapped));
  PHASE_TRY(allocate_work_buffers(s));
  PHASE_TRY(prepare_result_and_properties(s, &step));
  PHASE_TRY(ops.event_create(&s->start_event));
  return ops.event_create(&s->stop_event);
}

void release_fixed_pass(fixed_pass_buffers* s) {
  // A null ops means begin never ran on this state, so there is nothing to free and no table to
  // free it with.
  if (!s->ops) return;
  // Goes through the addresses of the fields so that each one is cleared after its free, which
  // makes a second call harmless. The four matrices belong to the transform context and are not
  // released here.
  for (float** b : {&s->d_A, &s->d_DCT_result1, &s->d_DCT_result2, &s->d_sin, &s->d_cos, &s->d_temp}) {
    if (*b) s->ops->free(*b);
    *b = nullptr;
  }
  // This buffer came from malloc, not from ops->alloc, so it must not go through the back end's
  // free.
  free(s->h_unwrapped);
  s->h_unwrapped = nullptr;
  if (s->start_event) s->ops->event_destroy(s->start_event);
  if (s->stop_event) s->ops->event_destroy(s->stop_event);
  s->start_event = s->stop_event = nullptr;
}
