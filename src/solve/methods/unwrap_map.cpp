#include "solve/methods/unwrap_map.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <future>
#include <new>
#include <system_error>
#include <string>
#include <vector>

#include "core/cancellation.h"
#include "gpu/device_setup.h"
#include "gpu/transform2d.h"
#include "gpu/unwrap_pass.h"
#include "solve/flow/mcf_unwrap.h"
#include "solve/flow/residues.h"
#include "solve/least_squares/ls_solver.h"
#include "solve/least_squares/pixel_regions.h"
#include "solve/methods/pixel_inputs.h"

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

// Beyond this many pixels along an axis, least squares fits the residual of
// a tree integral of the wrapped differences instead of the differences
// themselves. The fit's rounding grows with the phase it spans and with the
// length of the axis (its smallest eigenvalue falls as the length squared):
// a noise-free 1 x 1,000,003 ramp of 1 rad/px came out with half its pixels
// a turn off, where 1 x 300,007 at 3 rad/px was right. The residual is whole
// turns near residues and 0 elsewhere, so its fit stays small however far
// the phase runs.
const int kLongAxis = 32768;

// Moves a device image to the host, applies f to it there, and moves it back.
template <class F>
engine_status on_host(const backend_ops& ops, float* d, size_t n, std::vector<float>* host, F f) {
  host->resize(n);
  PHASE_TRY(ops.synchronize());
  PHASE_TRY(ops.download(host->data(), d, n * sizeof(float)));
  f(host->data());
  return ops.upload(d, host->data(), n * sizeof(float));
}

// The 2*pi integer of each pixel: round((phi - psi) / 2pi).
engine_status whole_turns(const backend_ops& ops, const float* d_phi, const float* psi, size_t n,
                          std::vector<int>* k) {
  std::vector<float> phi(n);
  PHASE_TRY(ops.synchronize());
  PHASE_TRY(ops.download(phi.data(), d_phi, n * sizeof(float)));
  k->resize(n);
  const float inverse_two_pi = 1.0f / kTwoPi;
  for (size_t i = 0; i < n; ++i) {
    const float turns_here = std::floor((phi[i] - psi[i]) * inverse_two_pi + 0.5f);
    // Far beyond any phase a map holds (or NaN): one marker value.
    (*k)[i] = std::fabs(turns_here) < 1e9f ? static_cast<int>(turns_here) : std::numeric_limits<int>::min();
  }
  return {};
}

engine_status fill_zeros(const backend_ops& ops, float* d, int rows, int cols) {
  elementwise_args p = image_args(rows, cols);
  p.out = d;
  p.scalar = 0.0f;
  return ops.elementwise(elementwise_op::fill, p);
}

// The Laplacian estimate of the fixed program's pass with the transforms of
// t and the buffers of s (made once, reused by every map); leaves the
// snapped result in out and the estimate itself in estimate.
engine_status laplacian_pass(const backend_ops& ops, const transform_context& t, fixed_pass_buffers& s,
                             const float* psi, float* out, std::vector<float>* estimate, float* ms) {
  s.Image_Wrapped = psi;
  PHASE_TRY(ops.event_record(s.start_event));
  PHASE_TRY(unwrap_pass(t, s));
  PHASE_TRY(ops.event_record(s.stop_event));
  PHASE_TRY(ops.event_synchronize(s.stop_event));
  PHASE_TRY(ops.event_elapsed_ms(s.start_event, s.stop_event, ms));
  const size_t n = static_cast<size_t>(s.nrows) * s.ncols;
  std::memcpy(out, s.h_unwrapped, n * sizeof(float));
  estimate->resize(n);
  return ops.download(estimate->data(), s.d_DCT_result2, n * sizeof(float));
}

// Creates the transform context on a thread of its own, so that planning
// (FFTW's first plan of a process takes longer than a small unwrap) overlaps
// the host-side preparation and the solver's buffers. Where no thread can be started, it
// is created here and now.
std::future<engine_status> start_transform_context(transform_context* t, const backend_ops& ops, int rows, int cols,
                                                   bool fast) {
  // The planning thread plans for the host threads the calling thread may use.
  const int limit = ops.host_threads ? ops.host_threads(0) : 0;
  try {
    return std::async(std::launch::async, [=, &ops] {
      if (limit > 0) ops.host_threads(limit);
      return create_transform_context(t, ops, rows, cols, fast);
    });
  } catch (const std::system_error&) {
    std::promise<engine_status> done;
    done.set_value(create_transform_context(t, ops, rows, cols, fast));
    return done.get_future();
  }
}

// The least-squares estimate is fixed only up to a constant, and its zero
// mean can put (phi - psi) / 2 pi of many pixels on or near a rounding tie:
// on a clean ramp the snap then splits the map into two halves a turn apart.
// Shifting the estimate by the circular mean of wrap(psi - phi) over the valid
// pixels centres those quotients on whole numbers before the snap.
engine_status align_constant(const backend_ops& ops, const transform_context& t, ls_buffers& s,
                             const unsigned char* valid, int rows, int cols) {
  const size_t n = static_cast<size_t>(rows) * cols;
  const int count = static_cast<int>(n);
  elementwise_args r = image_args(rows, cols);
  r.out = s.d_res, r.a = s.d_psi, r.b = s.d_phi;
  PHASE_TRY(ops.elementwise(elementwise_op::wrapped_residual, r));
  elementwise_args sc = image_args(rows, cols);
  sc.out = s.d_b, sc.out2 = s.d_T, sc.a = s.d_res;
  PHASE_TRY(ops.elementwise(elementwise_op::sin_cos, sc));
  // d_res becomes the weight of each pixel in the mean: 1 where valid.
  if (valid) {
    std::vector<float> weights(valid, valid + n);
    PHASE_TRY(ops.upload(s.d_res, weights.data(), n * sizeof(float)));
  } else {
    elementwise_args ones = image_args(rows, cols);
    ones.out = s.d_res;
    ones.scalar = 1.0f;
    PHASE_TRY(ops.elementwise(elementwise_op::fill, ones));
  }
  float sin_sum = 0.0f, cos_sum = 0.0f;
  PHASE_TRY(ops.sdot(t.blas, count, s.d_b, s.d_res, &sin_sum));
  PHASE_TRY(ops.sdot(t.blas, count, s.d_T, s.d_res, &cos_sum));
  if (!(std::fabs(sin_sum) + std::fabs(cos_sum) > 0.0f)) return {};
  elementwise_args shift = image_args(rows, cols);
  shift.out = s.d_phi;
  shift.scalar = std::atan2(sin_sum, cos_sum);
  return ops.elementwise(elementwise_op::add_scalar, shift);
}

}  // namespace

map_unwrapper::map_unwrapper(const backend_ops& ops, int rows, int cols, const unwrap_settings& settings)
    : ops_(ops), rows_(rows), cols_(cols), settings_(settings) {}

map_unwrapper::~map_unwrapper() {
  // The planning thread may still be using the context: wait for it first.
  if (planned_.valid()) planned_.wait();
  release_fixed_pass(&fixed_);
  if (ls_made_) release_ls_buffers(&ls_);
  release_transform_context(&t_);
}

engine_status map_unwrapper::transforms_ready() {
  if (t_ready_) return {};
  if (!planned_.valid())
    planned_ = start_transform_context(&t_, ops_, rows_, cols_, settings_.transform == transform_kind::fft);
  const engine_status planned = planned_.get();
  // A failed plan is made again by the next map, from a clean context.
  if (!planned.ok()) {
    release_transform_context(&t_);
    t_ = transform_context();
    return planned;
  }
  t_ready_ = true;
  return {};
}

engine_status map_unwrapper::least_squares_buffers(bool with_base_weights, bool with_l1_weights) {
  if (ls_made_ && (ls_.d_base_wx || !with_base_weights) && (ls_.d_wx || !with_l1_weights)) return {};
  if (ls_made_) release_ls_buffers(&ls_);
  ls_made_ = true;  // released whatever part was made
  return create_ls_buffers(ops_, &ls_, rows_, cols_, with_base_weights, with_l1_weights, settings_.refine != 0);
}

engine_status map_unwrapper::unwrap(const float* wrapped, const unsigned char* valid, const float* weights,
                                    float* out, unwrap_report* report) {
  try {
    return unwrap_checked(wrapped, valid, weights, out, report);
  } catch (const std::bad_alloc&) {
    return PHASE_FAILURE(failure_kind::out_of_memory, "a host allocation failed");
  }
}

engine_status map_unwrapper::unwrap_checked(const float* wrapped, const unsigned char* valid, const float* weights,
                                            float* out, unwrap_report* report) {
  const backend_ops& ops = ops_;
  const int rows = rows_, cols = cols_;
  const unwrap_settings& settings = settings_;
  const size_t n = static_cast<size_t>(rows) * cols;
  const int count = static_cast<int>(n);
  *report = unwrap_report();
  PHASE_STOP_IF_CANCELLED();

  // The automatic method looks at the residues first.
  unwrap_method method = settings.method;
  if (method == unwrap_method::automatic) {
    report->residues = count_residues_of(wrapped, valid, rows, cols);
    const double loops = static_cast<double>(std::max(rows - 1, 0)) * std::max(cols - 1, 0);
    method = static_cast<double>(report->residues) <= kAutomaticResidueFraction * loops ? unwrap_method::ls
                                                                                        : unwrap_method::mcf;
  }
  report->path = method;

  // The flow needs no transforms and no device: it runs on the host.
  if (method == unwrap_method::mcf) {
    mcf_report flow;
    // As many host threads as the back end's work may use here (one each for frames of a stack side by side).
    const int threads = ops_.host_threads ? std::max(1, ops_.host_threads(0)) : 1;
    const bool counted = settings.method == unwrap_method::automatic;
    PHASE_TRY(unwrap_mcf(wrapped, valid, weights, rows, cols, out, &flow, threads, counted ? &report->residues : nullptr));
    report->ms = flow.ms;
    report->residues = flow.residues;
    report->path = unwrap_method::mcf;
    return {};
  }

  // The first map starts planning at once, on a thread of its own.
  if (!t_ready_ && !planned_.valid())
    planned_ = start_transform_context(&t_, ops, rows, cols, settings.transform == transform_kind::fft);

  // The wrapped phase with invalid pixels set to 0; a copy only when there are any.
  bool all_valid = true;
  if (valid)
    for (size_t i = 0; i < n; ++i)
      if (!valid[i]) {
        if (all_valid) zeroed_.assign(wrapped, wrapped + n);
        zeroed_[i] = 0.0f, all_valid = false;
      }
  const float* psi = all_valid ? wrapped : zeroed_.data();

  if (method == unwrap_method::laplacian) {
    if (weights) return PHASE_FAILURE(failure_kind::bad_input, "the laplacian method takes no weights; use ls or irls");
    PHASE_TRY(transforms_ready());
    if (!fixed_.ops) PHASE_TRY(create_fixed_pass(ops, &fixed_, rows, cols, psi));
    PHASE_TRY(laplacian_pass(ops, t_, fixed_, psi, out, &estimate_, &report->ms));
    if (settings.refine == 0) return {};
  }

  // The plain least-squares unwrap of a whole map, where the back end fuses
  // it into its transforms: no solver buffers, the result straight into out.
  const bool long_map = std::max(rows, cols) > kLongAxis;
  if (method == unwrap_method::ls && all_valid && !weights && settings.refine == 0 &&
      settings.transform == transform_kind::fft && ops.ls_unwrap && !long_map) {
    PHASE_TRY(transforms_ready());
    const auto start = std::chrono::steady_clock::now();
    PHASE_TRY(ops.ls_unwrap(t_.plan, wrapped, out));
    report->ms += std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {};
  }

  // Edge weights: 0 where either pixel is invalid, else the smaller of the
  // two pixels' weights (1 without weights).
  const bool need_base = !all_valid || weights || method == unwrap_method::irls;
  if (need_base) {
    base_wx_.assign(n, 0.0f);
    base_wy_.assign(n, 0.0f);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const size_t i = static_cast<size_t>(y) * cols + x;
        const bool here = all_valid || valid[i];
        const float w = weights ? weights[i] : 1.0f;
        if (x + 1 < cols && here && (all_valid || valid[i + 1]))
          base_wx_[i] = weights ? std::min(w, weights[i + 1]) : 1.0f;
        if (y + 1 < rows && here && (all_valid || valid[i + cols]))
          base_wy_[i] = weights ? std::min(w, weights[i + cols]) : 1.0f;
      }
  }
  // Each region of valid pixels has a constant of its own, which a weighted
  // solve leaves undetermined: removed after every such solve, and each
  // region aligned on its own before the snap. Regions are joined by valid
  // neighbours, whatever their weights: where a band of zero weight parts a
  // region, the solve's own constants for its parts, which continue each
  // other smoothly through the band, are kept.
  const bool per_region = need_base || long_map;
  const float* host_wx = all_valid && !weights ? nullptr : base_wx_.data();
  const float* host_wy = all_valid && !weights ? nullptr : base_wy_.data();
  if (per_region) find_pixel_regions(psi, all_valid ? nullptr : valid, rows, cols, long_map, &regions_);
  const auto recentre = [&](float* d) {
    return on_host(ops, d, n, &host_, [&](float* v) { remove_region_means(regions_, v, n); });
  };
  PHASE_TRY(least_squares_buffers(need_base, method == unwrap_method::irls));
  ls_buffers& s = ls_;
  PHASE_TRY(load_ls_frame(s, psi, need_base ? base_wx_.data() : nullptr, need_base ? base_wy_.data() : nullptr));
  PHASE_TRY(transforms_ready());
  const transform_context& t = t_;
  // Weights of the plain least-squares solves: none (one Poisson solve) when
  // every pixel is valid and there are no quality weights.
  const float* ls_wx = all_valid && !weights ? nullptr : s.d_base_wx;
  const float* ls_wy = all_valid && !weights ? nullptr : s.d_base_wy;
  int* const iterations = &report->cg_iterations;

  PHASE_TRY(ops.event_record(s.start_event));
  if (method == unwrap_method::laplacian) {
    PHASE_TRY(ops.upload(s.d_phi, estimate_.data(), n * sizeof(float)));
  } else if (long_map) {
    // The tree integral psi + 2 pi K, plus the fit of what it leaves.
    host_.resize(n);
    tree_residual_divergence(psi, regions_, host_wx, host_wy, rows, cols, host_.data());
    PHASE_TRY(ops.upload(s.d_b, host_.data(), n * sizeof(float)));
    PHASE_TRY(fill_zeros(ops, s.d_phi, rows, cols));
    PHASE_TRY(solve_ls_for_divergence(t, s, s.d_b, ls_wx, ls_wy, s.d_phi, iterations));
    PHASE_TRY(on_host(ops, s.d_phi, n, &host_, [&](float* v) { align_regions(psi, regions_, true, v, n); }));
  } else {
    PHASE_TRY(fill_zeros(ops, s.d_phi, rows, cols));
    PHASE_TRY(solve_wrapped_ls(t, s, s.d_psi, ls_wx, ls_wy, s.d_phi, iterations));
    if (ls_wx) PHASE_TRY(recentre(s.d_phi));
  }
  if (method == unwrap_method::irls) {
    for (int round = 0; round < kIrlsRounds; ++round) {
      PHASE_STOP_IF_CANCELLED();
      elementwise_args w = image_args(rows, cols);
      w.out = s.d_wx, w.out2 = s.d_wy, w.a = s.d_base_wx, w.b = s.d_base_wy, w.c = s.d_phi, w.d = s.d_psi;
      w.scalar = kIrlsEpsilon;
      PHASE_TRY(ops.elementwise(elementwise_op::l1_weights, w));
      PHASE_TRY(solve_wrapped_ls(t, s, s.d_psi, s.d_wx, s.d_wy, s.d_phi, iterations, kIrlsCgIterations));
      PHASE_TRY(recentre(s.d_phi));
    }
  }

  // Refinement: solve again for the wrapped residual and add the correction.
  const bool automatic = settings.refine == kRefineAuto;
  const int rounds = automatic ? kMaxAutoRefinements : settings.refine;
  std::vector<int> previous, now;
  if (automatic && rounds > 0) PHASE_TRY(whole_turns(ops, s.d_phi, psi, n, &previous));
  for (int round = 0; round < rounds; ++round) {
    PHASE_STOP_IF_CANCELLED();
    elementwise_args r = image_args(rows, cols);
    r.out = s.d_res, r.a = s.d_psi, r.b = s.d_phi;
    PHASE_TRY(ops.elementwise(elementwise_op::wrapped_residual, r));
    if (ls_wx) PHASE_TRY(fill_zeros(ops, s.d_delta, rows, cols));
    PHASE_TRY(solve_wrapped_ls(t, s, s.d_res, ls_wx, ls_wy, s.d_delta, iterations));
    if (ls_wx) PHASE_TRY(recentre(s.d_delta));
    PHASE_TRY(ops.saxpy(t.blas, count, 1.0f, s.d_delta, s.d_phi));
    ++report->refinements;
    if (automatic) {
      PHASE_TRY(whole_turns(ops, s.d_phi, psi, n, &now));
      if (now == previous) break;
      previous.swap(now);
    }
  }

  if (per_region)
    PHASE_TRY(on_host(ops, s.d_phi, n, &host_, [&](float* v) { align_regions(psi, regions_, false, v, n); }));
  else
    PHASE_TRY(align_constant(ops, t, s, all_valid ? nullptr : valid, rows, cols));

  // Snap the wrapped phase onto the estimate with whole multiples of 2*pi.
  elementwise_args u = image_args(rows, cols);
  u.out = s.d_res, u.a = s.d_psi, u.b = s.d_phi;
  PHASE_TRY(ops.elementwise(elementwise_op::snap, u));
  PHASE_TRY(ops.synchronize());
  PHASE_TRY(ops.download(out, s.d_res, n * sizeof(float)));
  PHASE_TRY(ops.event_record(s.stop_event));
  PHASE_TRY(ops.event_synchronize(s.stop_event));
  float ms = 0.0f;
  PHASE_TRY(ops.event_elapsed_ms(s.start_event, s.stop_event, &ms));
  report->ms += ms;

  if (!all_valid)
    for (size_t i = 0; i < n; ++i)
      if (!valid[i]) out[i] = std::numeric_limits<float>::quiet_NaN();
  return {};
}

engine_status unwrap_map(const backend_ops& ops, const float* wrapped, const unsigned char* valid, int rows, int cols,
                         const unwrap_settings& settings, float* out, unwrap_report* report, const float* weights) {
  try {
    map_unwrapper unwrapper(ops, rows, cols, settings);
    return unwrapper.unwrap(wrapped, valid, weights, out, report);
  } catch (const std::bad_alloc&) {
    return PHASE_FAILURE(failure_kind::out_of_memory, "a host allocation failed");
  }
}

size_t unwrap_working_bytes(int rows, int cols, const unwrap_settings& settings, bool has_invalid,
                            bool has_weights) {
  const size_t image = sizeof(float) * static_cast<size_t>(rows) * cols;
  const bool irls = settings.method == unwrap_method::irls;
  const bool base = has_invalid || irls || has_weights;
  const bool laplacian = settings.method == unwrap_method::laplacian;
  if (settings.method == unwrap_method::mcf || settings.method == unwrap_method::automatic)
    // The gradients, their costs and corrections, the integrated phase in
    // double, and the network: two nodes' and four arcs' worth of LEMON's
    // graph and simplex state a pixel, about 50 images more.
    return image * 60;
  size_t images = has_invalid ? 1 : 0;  // the host copy of the wrapped phase, invalid pixels zeroed
  if (base) images += 2;               // host edge weights
  if (settings.refine != 0) images += 3;  // host estimate and 2*pi integers of the auto refinement
  if (laplacian) images += 7 + 1;      // the fixed pass's buffers, its host result and the estimate
  if (!laplacian || settings.refine != 0) images += ls_buffer_images(base, irls, settings.refine != 0);
  if (settings.transform == transform_kind::fft) images += 2;  // the FFT plan's buffers
  size_t bytes = images * image;
  if (settings.transform == transform_kind::gemm)
    bytes += 2 * sizeof(float) * (static_cast<size_t>(rows) * rows + static_cast<size_t>(cols) * cols) * 2;
  return bytes;
}
