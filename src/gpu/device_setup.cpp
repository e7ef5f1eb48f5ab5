#include "gpu/device_setup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "gpu/gpu_assert.h"
#include "gpu/transform2d.h"
#include "host/console_wait.h"

void choose_launch_geometry(int major, int ncols, int nrows, int* block_size, launch_dim* threads,
                            launch_dim* grid) {
  const unsigned block = major < 2 ? 16u : 32u;
  const unsigned cols = static_cast<unsigned>(ncols);
  const unsigned rows = static_cast<unsigned>(nrows);
  *block_size = static_cast<int>(block);
  *threads = {block, block, 1};
  *grid = {(cols + block - 1) / block, (rows + block - 1) / block, 1};
}

void setup_device(engine_state* s, int nrows, int ncols, const engine_inputs& in) {
  s->nrows = nrows;
  s->ncols = ncols;
  s->Image_Wrapped = in.Image_Wrapped;
  const size_t image_bytes = sizeof(float) * static_cast<size_t>(nrows) * ncols;
  const size_t left_bytes = sizeof(float) * static_cast<size_t>(nrows) * nrows;
  const size_t right_bytes = sizeof(float) * static_cast<size_t>(ncols) * ncols;

  GPU_CHECK(device_malloc(&s->d_A, image_bytes));
  GPU_CHECK(device_upload(s->d_A, in.Image_Wrapped, image_bytes));
  GPU_CHECK(device_malloc(&s->d_DCT_XL, left_bytes));
  GPU_CHECK(device_upload(s->d_DCT_XL, in.DCT_XL, left_bytes));
  GPU_CHECK(device_malloc(&s->d_DCT_XR, right_bytes));
  GPU_CHECK(device_upload(s->d_DCT_XR, in.DCT_XR, right_bytes));
  GPU_CHECK(device_malloc(&s->d_IDCT_XL, left_bytes));
  GPU_CHECK(device_upload(s->d_IDCT_XL, in.IDCT_XL, left_bytes));
  GPU_CHECK(device_malloc(&s->d_IDCT_XR, right_bytes));
  GPU_CHECK(device_upload(s->d_IDCT_XR, in.IDCT_XR, right_bytes));

  GPU_CHECK(device_malloc(&s->d_DCT_result1, image_bytes));
  GPU_CHECK(device_malloc(&s->d_DCT_result2, image_bytes));
  GPU_CHECK(device_malloc(&s->d_sin, image_bytes));
  GPU_CHECK(device_malloc(&s->d_cos, image_bytes));
  GPU_CHECK(device_malloc(&s->d_temp, image_bytes));

  s->h_unwrapped = static_cast<float*>(malloc(image_bytes));
  if (!s->h_unwrapped) {
    std::cout.flush();
    fprintf(stderr, "phase_unwrap: cannot allocate %zu bytes of host memory for the result\n", image_bytes);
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
  choose_launch_geometry(major, ncols, nrows, &s->block_size, &s->threads, &s->grid);

  blas_create(&s->handle);
  s->alpha = 1.0f;
  s->beta = 0.0f;

  // Warm-up: the first product initialises the BLAS library outside the
  // timed loop. d_sin holds nothing yet; the first pass overwrites the output.
  transform2d(*s, s->d_DCT_XL, s->d_sin, s->d_DCT_XR, s->d_temp, s->d_DCT_result1);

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
  if (s->handle) blas_destroy(s->handle);
  s->handle = nullptr;
  if (s->start_event) device_event_destroy(s->start_event);
  if (s->stop_event) device_event_destroy(s->stop_event);
  s->start_event = s->stop_event = nullptr;
}
