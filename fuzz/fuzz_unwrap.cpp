// The engine on small maps made from any bytes, through the checks every
// caller's frames go through: each accepted map comes out finite and a whole
// number of turns from its input at every valid pixel, and NaN elsewhere.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backends/backend_choice.h"
#include "solve/methods/frame_stack.h"

namespace {

struct byte_reader {
  const uint8_t* data;
  size_t size, at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  float next_float() {
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(next()) << (8 * k);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  byte_reader in{data, size};
  const int rows = 1 + in.next() % 12, cols = 1 + in.next() % 12;
  const unwrap_method methods[] = {unwrap_method::automatic, unwrap_method::ls, unwrap_method::irls,
                                   unwrap_method::mcf, unwrap_method::laplacian};
  unwrap_settings settings;
  settings.method = methods[in.next() % 5];
  const int refinements[] = {0, 1, 2, kRefineAuto};
  settings.refine = refinements[in.next() % 4];
  const uint8_t flags = in.next();
  settings.transform = flags & 1 ? transform_kind::gemm : transform_kind::fft;
  const bool raw_values = flags & 2, with_mask = flags & 4, with_weights = flags & 8;
  const size_t n = static_cast<size_t>(rows) * cols;
  std::vector<float> wrapped(n), weights(n), out(n);
  std::vector<unsigned char> mask(n);
  for (size_t i = 0; i < n; ++i) {
    // Raw float bits (NaN, infinities, huge values), or phases of any size up to ±8 turns.
    wrapped[i] = raw_values ? in.next_float() : (static_cast<int>(in.next()) - 128) * (50.0f / 128.0f);
    mask[i] = !with_mask || (in.next() & 3) != 0;
    weights[i] = in.next() / 255.0f;
  }
  const frame_source source = [&](int64_t, frame_scratch*, frame_view* view) {
    view->wrapped = wrapped.data();
    view->mask = with_mask ? mask.data() : nullptr;
    view->weights = with_weights ? weights.data() : nullptr;
    view->out = out.data();
    return engine_status();
  };
  stack_report report;
  const engine_status status =
      unwrap_frames(cpu_backend(), rows, cols, settings, 1, 1, frame_names{"map", "weights", false, "", {}}, true, source,
                    &report);
  if (!status.ok()) {
    if (status.kind != failure_kind::bad_input || status.message.empty()) __builtin_trap();
    return 0;
  }
  for (size_t i = 0; i < n; ++i) {
    const bool valid = std::isfinite(wrapped[i]) && mask[i];
    if (!valid) {
      if (!std::isnan(out[i])) __builtin_trap();
      continue;
    }
    if (!std::isfinite(out[i])) __builtin_trap();
    const double turns = (static_cast<double>(out[i]) - wrapped[i]) / 6.283185307179586;
    const double tolerance = 1e-3 + (std::fabs(out[i]) + std::fabs(wrapped[i])) * std::ldexp(1.0, -22);
    if (std::fabs(turns - std::round(turns)) > tolerance) __builtin_trap();
  }
  return 0;
}
