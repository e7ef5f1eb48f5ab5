#include "gpu/device_setup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "gpu/gpu_assert.h"
#include "gpu/transform2d.h"
#include "host/console_wait.h"
#include "host/dct_matrix.h"

namespace PHASE_BACKEND {

void choose_launch_geometry(int major, int ncols, int nrows, int* block_size, launch_dim* threads,
                            launch_dim* grid) {
  const unsigned block = major < 2 ? 16u : 32u;
  const unsigned cols = static_cast<unsigned>(ncols);
  const unsigned rows = static_cast<unsigned>(nrows);
  *block_size = static_cast<int>(block);
  *threads = {block, block, 1};
  *grid = {(cols + block - 1) / block, (rows + block - 1) / block, 1};
}

namespace {

size_t image_bytes_of(const engine_state& s) { return sizeof(float) * static_cast<size_t>(s.nrows) * s.ncols; }

void allocate_work_buffers(engine_state* s) {
  const size_t image_bytes = image_bytes_of(*s);
  GPU_CHECK(device_malloc(&s->d_DCT_result1, image_bytes));
  GPU_CHECK(device_malloc(&s->d_DCT_result2, image_bytes));
  GPU_CHECK(device_malloc(&s->d_sin, image_bytes));
  GPU_CHECK(device_malloc(&s->d_cos, image_bytes));
  GPU_CHECK(device_malloc(&s->d_temp, image_bytes));
}

// The host result buffer and the launch geometry of device 0.
void prepare_result_and_geometry(engine_state* s) {
  const size_t image_bytes = image_bytes_of(*s);
  s->h_unwrapped = static_cast<float*>(malloc(image_bytes));
  if (!s->h_unwrapped) {
    std::cout.flush();
    fprintf(stderr, "out of host memory: cannot allocate %zu bytes for the result\n", image_bytes);
    wait_for_key();
    exit(1);
  }

  int major = 0;
  const device_status status = device_compute_major(&major);
  if (status != 0) {
    printf("cudaGetDeviceProperties returned error code %d, line(%d)\n", status, __LINE__);
    wait_for_key();
    exit(1);
  }
  choose_launch_geometry(major, s->ncols, s->nrows, &s->block_size, &s->threads, &s->grid);
}

void upload_wrapped_phase(engine_state* s, int nrows, int ncols, const float* Image_Wrapped) {
  s->nrows = nrows;
  s->ncols = ncols;
  s->Image_Wrapped = Image_Wrapped;
  GPU_CHECK(device_malloc(&s->d_A, image_bytes_of(*s)));
  GPU_CHECK(device_upload(s->d_A, Image_Wrapped, image_bytes_of(*s)));
}

// Allocates the four transform matrices in turn and uploads each.
void upload_matrices(engine_state* s, const engine_inputs& in) {
  const size_t left_bytes = sizeof(float) * static_cast<size_t>(s->nrows) * s->nrows;
  const size_t right_bytes = sizeof(float) * static_cast<size_t>(s->ncols) * s->ncols;
  GPU_CHECK(device_malloc(&s->d_DCT_XL, left_bytes));
  GPU_CHECK(device_upload(s->d_DCT_XL, in.DCT_XL, left_bytes));
  GPU_CHECK(device_malloc(&s->d_DCT_XR, right_bytes));
  GPU_CHECK(device_upload(s->d_DCT_XR, in.DCT_XR, right_bytes));
  GPU_CHECK(device_malloc(&s->d_IDCT_XL, left_bytes));
  GPU_CHECK(device_upload(s->d_IDCT_XL, in.IDCT_XL, left_bytes));
  GPU_CHECK(device_malloc(&s->d_IDCT_XR, right_bytes));
  GPU_CHECK(device_upload(s->d_IDCT_XR, in.IDCT_XR, right_bytes));
}

}  // namespace

void setup_device(engine_state* s, int nrows, int ncols, const engine_inputs& in) {
  upload_wrapped_phase(s, nrows, ncols, in.Image_Wrapped);
  upload_matrices(s, in);
  allocate_work_buffers(s);
  prepare_result_and_geometry(s);

  blas_create(&s->handle);
  s->alpha = 1.0f;
  s->beta = 0.0f;

  // Warm-up: the first product initialises the BLAS library outside the
  // timed loop. d_sin holds nothing yet; the first pass overwrites the output.
  transform2d(*s, s->d_DCT_XL, s->d_sin, s->d_DCT_XR, s->d_temp, s->d_DCT_result1);

  device_event_create(&s->start_event);
  device_event_create(&s->stop_event);
}

void setup_device_fft(engine_state* s, int nrows, int ncols, const float* Image_Wrapped) {
  upload_wrapped_phase(s, nrows, ncols, Image_Wrapped);
  allocate_work_buffers(s);
  prepare_result_and_geometry(s);
  GPU_CHECK(dct_plan_create(&s->plan, nrows, ncols));

  // Warm-up of the FFT library and its threads, on the uploaded phase.
  forward_transform(*s, s->d_A, s->d_temp, s->d_DCT_result1);

  device_event_create(&s->start_event);
  device_event_create(&s->stop_event);
}

void setup_transform(engine_state* s, int nrows, int ncols, bool fast) {
  s->nrows = nrows;
  s->ncols = ncols;
  int major = 0;
  GPU_CHECK(device_compute_major(&major));
  choose_launch_geometry(major, ncols, nrows, &s->block_size, &s->threads, &s->grid);
  blas_create(&s->handle);
  if (fast) {
    GPU_CHECK(dct_plan_create(&s->plan, nrows, ncols));
  } else {
    const transform_matrices m = make_transform_matrices(nrows, ncols);
    upload_matrices(s, {nullptr, m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()});
  }
  device_event_create(&s->start_event);
  device_event_create(&s->stop_event);
}

void release_device(engine_state* s) {
  float** buffers[] = {&s->d_A,           &s->d_DCT_XL,        &s->d_DCT_XR, &s->d_IDCT_XL,
                       &s->d_IDCT_XR,     &s->d_DCT_result1,   &s->d_DCT_result2,
                       &s->d_sin,         &s->d_cos,           &s->d_temp};
  for (float** b : buffers) {
    if (*b) device_free(*b);
    *b = nullptr;
  }
  free(s->h_unwrapped);
  s->h_unwrapped = nullptr;
  if (s->plan) dct_plan_destroy(s->plan);
  s->plan = nullptr;
  if (s->handle) blas_destroy(s->handle);
  s->handle = nullptr;
  if (s->start_event) device_event_destroy(s->start_event);
  if (s->stop_event) device_event_destroy(s->stop_event);
  s->start_event = s->stop_event = nullptr;
}

}  // namespace PHASE_BACKEND
