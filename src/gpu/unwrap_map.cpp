#include "gpu/unwrap_map.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gpu/device_setup.h"
#include "gpu/ls_solver.h"
#include "gpu/unwrap_pass.h"
#include "host/dct_matrix.h"

namespace PHASE_BACKEND {

namespace {

// The irls method: rounds of reweighting, the smallest residual (rad) a
// weight divides by, and the conjugate-gradient iterations of each round.
// Each round only needs to move the estimate towards the L1 fit, not to
// solve its system exactly. Chosen on a 150 rad synthetic map with
// sigma = 0.7 rad of noise: 2 rounds of 3 iterations gave 99.95 % of pixels
// right, 3 rounds solved to 1e-4 99.97 % in three times the time, and one
// round of 6 iterations only 98.1 %.
const int kIrlsRounds = 2;
const float kIrlsEpsilon = 0.2f;
const int kIrlsCgIterations = 3;

// The 2*pi integer of each pixel: round((phi - psi) / 2pi).
std::vector<int> turns(const float* d_phi, const std::vector<float>& psi) {
  std::vector<float> phi(psi.size());
  device_synchronize();
  device_download(phi.data(), d_phi, phi.size() * sizeof(float));
  std::vector<int> k(psi.size());
  const float inverse_two_pi = 1.0f / 6.2831855f;
  for (size_t i = 0; i < psi.size(); ++i) {
    const float turns_here = std::floor((phi[i] - psi[i]) * inverse_two_pi + 0.5f);
    // Far beyond any phase a map holds (or NaN): one marker value.
    k[i] = std::fabs(turns_here) < 1e9f ? static_cast<int>(turns_here) : std::numeric_limits<int>::min();
  }
  return k;
}

void upload_zeros(float* d, size_t n) {
  const std::vector<float> zeros(n, 0.0f);
  device_upload(d, zeros.data(), n * sizeof(float));
}

// The Laplacian estimate of the fixed program's pass; leaves the snapped
// result in out and the estimate itself in estimate. Returns the pass's time.
float laplacian_pass(const float* psi, int rows, int cols, bool fast, float* out, std::vector<float>* estimate) {
  engine_state s;
  if (fast) {
    setup_device_fft(&s, rows, cols, psi);
  } else {
    const transform_matrices m = make_transform_matrices(rows, cols);
    setup_device(&s, rows, cols, {psi, m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()});
  }
  device_event_record(s.start_event);
  unwrap_pass(s);
  device_event_record(s.stop_event);
  device_event_synchronize(s.stop_event);
  const float ms = device_event_elapsed_ms(s.start_event, s.stop_event);
  const size_t n = static_cast<size_t>(rows) * cols;
  std::memcpy(out, s.h_unwrapped, n * sizeof(float));
  estimate->resize(n);
  device_download(estimate->data(), s.d_DCT_result2, n * sizeof(float));
  release_device(&s);
  return ms;
}

}  // namespace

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

void unwrap_map(const float* wrapped, const unsigned char* valid, int rows, int cols, const unwrap_settings& settings,
                float* out, unwrap_report* report) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const bool fast = settings.transform == transform_kind::fft;
  *report = unwrap_report();

  bool all_valid = true;
  std::vector<float> psi(wrapped, wrapped + n);
  if (valid)
    for (size_t i = 0; i < n; ++i)
      if (!valid[i]) psi[i] = 0.0f, all_valid = false;

  std::vector<float> estimate;
  if (settings.method == unwrap_method::laplacian) {
    report->ms = laplacian_pass(psi.data(), rows, cols, fast, out, &estimate);
    if (settings.refine == 0) return;
  }

  // Edge weights: 1 between two valid pixels, 0 where either is invalid.
  std::vector<float> base_wx, base_wy;
  const bool need_base = !all_valid || settings.method == unwrap_method::irls;
  if (need_base) {
    base_wx.assign(n, 0.0f);
    base_wy.assign(n, 0.0f);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const size_t i = static_cast<size_t>(y) * cols + x;
        const bool here = !valid || valid[i];
        if (x + 1 < cols) base_wx[i] = here && (!valid || valid[i + 1]) ? 1.0f : 0.0f;
        if (y + 1 < rows) base_wy[i] = here && (!valid || valid[i + cols]) ? 1.0f : 0.0f;
      }
  }
  ls_solver s;
  setup_ls_solver(&s, rows, cols, fast, psi.data(), need_base ? base_wx.data() : nullptr,
                  need_base ? base_wy.data() : nullptr, settings.method == unwrap_method::irls);
  // Weights of the plain least-squares solves: none (one Poisson solve) when
  // every pixel is valid.
  const float* ls_wx = all_valid ? nullptr : s.d_base_wx;
  const float* ls_wy = all_valid ? nullptr : s.d_base_wy;

  device_event_record(s.t.start_event);
  if (settings.method == unwrap_method::laplacian) {
    device_upload(s.d_phi, estimate.data(), n * sizeof(float));
  } else {
    upload_zeros(s.d_phi, n);
    report->cg_iterations += solve_wrapped_ls(s, s.d_psi, ls_wx, ls_wy, s.d_phi);
  }
  if (settings.method == unwrap_method::irls) {
    for (int round = 0; round < kIrlsRounds; ++round) {
      launch_l1_weights(s.t.grid, s.t.threads, s.d_wx, s.d_wy, s.d_base_wx, s.d_base_wy, s.d_phi, s.d_psi,
                        kIrlsEpsilon, cols, rows);
      report->cg_iterations += solve_wrapped_ls(s, s.d_psi, s.d_wx, s.d_wy, s.d_phi, kIrlsCgIterations);
    }
  }

  // Refinement: solve again for the wrapped residual and add the correction.
  const bool automatic = settings.refine == kRefineAuto;
  const int rounds = automatic ? kMaxAutoRefinements : settings.refine;
  std::vector<int> previous;
  if (automatic && rounds > 0) previous = turns(s.d_phi, psi);
  for (int round = 0; round < rounds; ++round) {
    launch_wrapped_residual(s.t.grid, s.t.threads, s.d_res, s.d_psi, s.d_phi, cols, rows);
    if (ls_wx) upload_zeros(s.d_delta, n);
    report->cg_iterations += solve_wrapped_ls(s, s.d_res, ls_wx, ls_wy, s.d_delta);
    blas_saxpy(s.t.handle, static_cast<int>(n), 1.0f, s.d_delta, s.d_phi);
    ++report->refinements;
    if (automatic) {
      std::vector<int> now = turns(s.d_phi, psi);
      if (now == previous) break;
      previous.swap(now);
    }
  }

  // Snap the wrapped phase onto the estimate with whole multiples of 2*pi.
  blas_scopy(s.t.handle, static_cast<int>(n), s.d_psi, s.d_res);
  launch_unwrap(s.t.grid, s.t.threads, s.d_res, s.d_phi, cols, rows);
  device_synchronize();
  device_download(out, s.d_res, n * sizeof(float));
  device_event_record(s.t.stop_event);
  device_event_synchronize(s.t.stop_event);
  report->ms += device_event_elapsed_ms(s.t.start_event, s.t.stop_event);
  release_ls_solver(&s);

  if (!all_valid)
    for (size_t i = 0; i < n; ++i)
      if (!valid[i]) out[i] = std::numeric_limits<float>::quiet_NaN();
}

}  // namespace PHASE_BACKEND
