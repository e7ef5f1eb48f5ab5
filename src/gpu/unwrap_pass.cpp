#include "gpu/unwrap_pass.h"

#include <iostream>
#include <sstream>

#include "gpu/gpu_assert.h"
#include "gpu/transform2d.h"

namespace PHASE_BACKEND {

void unwrap_pass(engine_state& s) {
  const int ncols = s.ncols, nrows = s.nrows;
  const size_t image_bytes = sizeof(float) * static_cast<size_t>(nrows) * ncols;

  GPU_CHECK(device_upload(s.d_A, s.Image_Wrapped, image_bytes));

  // s = sin(psi), c = cos(psi).
  launch_get_sin(s.grid, s.threads, s.d_sin, s.d_A, ncols, nrows);
  launch_get_cos(s.grid, s.threads, s.d_cos, s.d_A, ncols, nrows);
  device_synchronize();

  // r1 = D^-1(w . D(s)), r2 = D^-1(w . D(c)).
  forward_transform(s, s.d_sin, s.d_temp, s.d_DCT_result1);
  forward_transform(s, s.d_cos, s.d_temp, s.d_DCT_result2);
  launch_multiply_normalization_coefficients(s.grid, s.threads, s.d_DCT_result1, ncols, nrows);
  launch_multiply_normalization_coefficients(s.grid, s.threads, s.d_DCT_result2, ncols, nrows);
  device_synchronize();
  inverse_transform(s, s.d_DCT_result1, s.d_temp, s.d_DCT_result1);
  inverse_transform(s, s.d_DCT_result2, s.d_temp, s.d_DCT_result2);

  // b = c . r1 - s . r2, the Laplacian of the unwrapped phase.
  launch_get_b(s.grid, s.threads, s.d_temp, s.d_cos, s.d_DCT_result1, s.d_sin, s.d_DCT_result2, ncols, nrows);
  device_synchronize();

  // phi' = D^-1(D(b) / w), the least-squares estimate.
  forward_transform(s, s.d_temp, s.d_DCT_result1, s.d_DCT_result2);
  launch_divide_normalization_coefficients(s.grid, s.threads, s.d_DCT_result2, ncols, nrows);
  device_synchronize();
  inverse_transform(s, s.d_DCT_result2, s.d_temp, s.d_DCT_result2);

  // psi + 2*pi*round((phi' - psi) / 2*pi).
  launch_unwrap(s.grid, s.threads, s.d_A, s.d_DCT_result2, ncols, nrows);
  device_synchronize();

  device_download(s.h_unwrapped, s.d_A, image_bytes);
}

std::string format_timing_line(int pass_count, float total_ms) {
  std::ostringstream line;
  line << " " << pass_count << " iterations in " << total_ms << " ms ===> "
       << total_ms / static_cast<float>(pass_count) << " ms per Unwrap iteration";
  return line.str();
}

void run_timed_loop(engine_state& s, int pass_count) {
  std::cout << std::endl << "Start computing results using " << device_blas_name() << "..." << std::endl;

  device_event_record(s.start_event);
  for (int pass = 0; pass < pass_count; ++pass) unwrap_pass(s);
  device_event_record(s.stop_event);
  device_event_synchronize(s.stop_event);

  std::cout << std::endl << "done..." << std::endl;
  float total_ms = 0.0f;
  total_ms = device_event_elapsed_ms(s.start_event, s.stop_event);
  std::cout << std::endl << format_timing_line(pass_count, total_ms) << std::endl;

  device_download(s.h_unwrapped, s.d_A, sizeof(float) * static_cast<size_t>(s.nrows) * s.ncols);
}

}  // namespace PHASE_BACKEND
