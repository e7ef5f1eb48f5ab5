#include "gpu/unwrap_map.h"

#include <cstring>
#include <string>

#include "gpu/device_setup.h"
#include "gpu/unwrap_pass.h"
#include "host/dct_matrix.h"

namespace PHASE_BACKEND {

bool backend_available() {
  float* probe = nullptr;
  if (device_malloc(&probe, sizeof(float)) != 0) return false;
  device_free(probe);
  return true;
}

const char* backend_description() {
  static const std::string text =
      std::string(device_backend_name()) + " (" + device_blas_name() + ", " + device_fft_name() + ")";
  return text.c_str();
}

float unwrap_map(const float* wrapped, int rows, int cols, const unwrap_settings& settings, float* out) {
  engine_state s;
  if (settings.transform == transform_kind::gemm) {
    const transform_matrices m = make_transform_matrices(rows, cols);
    setup_device(&s, rows, cols, {wrapped, m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()});
  } else {
    setup_device_fft(&s, rows, cols, wrapped);
  }
  device_event_record(s.start_event);
  unwrap_pass(s);
  device_event_record(s.stop_event);
  device_event_synchronize(s.stop_event);
  const float ms = device_event_elapsed_ms(s.start_event, s.stop_event);
  std::memcpy(out, s.h_unwrapped, sizeof(float) * static_cast<size_t>(rows) * cols);
  release_device(&s);
  return ms;
}

}  // namespace PHASE_BACKEND
