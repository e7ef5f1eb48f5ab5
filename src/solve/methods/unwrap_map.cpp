#include "solve/methods/unwrap_map.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <future>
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
#include "solve/volume/quality_growth.h"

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
  return ops.elementwise(elementwise_op::fill, fill_args(rows, cols, d, 0.0f));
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
  const elementwise_args residual = wrapped_and_fit_args(rows, cols, s.d_res, s.d_psi, s.d_phi);
  PHASE_TRY(ops.elementwise(elementwise_op::wrapped_residual, residual));
  PHASE_TRY(ops.elementwise(elementwise_op::sin_cos, sin_cos_args(rows, cols, s.d_b, s.d_T, s.d_res)));
  // d_res becomes the weight of each pixel in the mean: 1 where valid.
  if (valid) {
    std::vector<float> weights(valid, valid + n);
    PHASE_TRY(ops.upload(s.d_res, weights.data(), n * sizeof(float)));
  } else {
    PHASE_TRY(ops.elementwise(elementwise_op::fill, fill_args(rows, cols, s.d_res, 1.0f)));
  }
  float sin_sum = 0.0f, cos_sum = 0.0f;
  PHASE_TRY(ops.sdot(t.blas, count, s.d_b, s.d_res, &sin_sum));
  PHASE_TRY(ops.sdot(t.blas, count, s.d_T, s.d_res, &cos_sum));
  if (!(std::fabs(sin_sum) + std::fabs(cos_sum) > 0.0f)) return {};
  const float mean_angle = std::atan2(sin_sum, cos_sum);
  return ops.elementwise(elementwise_op::add_scalar, add_scalar_args(rows, cols, s.d_phi, mean_angle));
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
                                    float* out, unwrap_report* report, const size_t* counted_residues) {
  return out_of_memory_as_status(__FILE__, __LINE__, [&] {
    *report = unwrap_report();
    PHASE_STOP_IF_CANCELLED();
    report->path = chosen_method(wrapped, valid, counted_residues, report);
    // The flow and the growth need no transforms and no device: they run on the host.
    if (report->path == unwrap_method::mcf) return unwrap_by_flow(wrapped, valid, weights, out, report);
    if (report->path == unwrap_method::quality) return unwrap_by_growth(wrapped, valid, out, report);
    // The first map starts planning at once, on a thread of its own.
    if (!t_ready_ && !planned_.valid())
      planned_ = start_transform_context(&t_, ops_, rows_, cols_, settings_.transform == transform_kind::fft);
    const map_inputs in = inputs_of(wrapped, valid, weights);
    if (report->path == unwrap_method::laplacian) {
      PHASE_TRY(laplacian_estimate(in, out, report));
      if (settings_.refine == 0) return engine_status();
    }
    if (fuses_least_squares(report->path, in)) return fused_least_squares(wrapped, out, report);
    return least_squares(report->path, in, out, report);
  });
}

// The method asked for; for the automatic method, least squares or the flow
// as automatic_takes_flow says, with the residues counted into the report.
unwrap_method map_unwrapper::chosen_method(const float* wrapped, const unsigned char* valid,
                                           const size_t* counted_residues, unwrap_report* report) {
  if (settings_.method != unwrap_method::automatic) return settings_.method;
  report->residues = counted_residues ? *counted_residues : count_residues_of(wrapped, valid, rows_, cols_);
  return automatic_takes_flow(report->residues, count_valid_loops(valid, rows_, cols_)) ? unwrap_method::mcf
                                                                                         : unwrap_method::ls;
}

// Over the loops of valid pixels: a mask over much of the map leaves the
// residues of what remains as dense as they are there.
bool automatic_takes_flow(size_t residues, size_t valid_loops) {
  return static_cast<double>(residues) > kAutomaticResidueFraction * static_cast<double>(valid_loops);
}

engine_status map_unwrapper::unwrap_by_flow(const float* wrapped, const unsigned char* valid, const float* weights,
                                            float* out, unwrap_report* report) {
  mcf_report flow;
  // As many host threads as the back end's work may use here (one each for frames of a stack side by side).
  const int threads = ops_.host_threads ? std::max(1, ops_.host_threads(0)) : 1;
  const bool counted = settings_.method == unwrap_method::automatic;
  const size_t* residues = counted ? &report->residues : nullptr;
  PHASE_TRY(unwrap_mcf(wrapped, valid, weights, rows_, cols_, out, &flow, threads, residues));
  report->ms = flow.ms;
  report->residues = flow.residues;
  return {};
}

engine_status map_unwrapper::unwrap_by_growth(const float* wrapped, const unsigned char* valid, float* out,
                                              unwrap_report* report) {
  const auto start = std::chrono::steady_clock::now();
  volume_shape shape;
  shape.rows = rows_, shape.cols = cols_;
  const int threads = ops_.host_threads ? std::max(1, ops_.host_threads(0)) : 1;
  PHASE_TRY(unwrap_by_quality_growth(wrapped, valid, shape, threads, out));
  report->ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {};
}

// The wrapped phase with invalid pixels set to 0: a copy only when there
// are any.
map_unwrapper::map_inputs map_unwrapper::inputs_of(const float* wrapped, const unsigned char* valid,
                                                   const float* weights) {
  const size_t n = static_cast<size_t>(rows_) * cols_;
  map_inputs in;
  in.valid = valid, in.weights = weights;
  if (valid)
    for (size_t i = 0; i < n; ++i)
      if (!valid[i]) {
        if (in.all_valid) zeroed_.assign(wrapped, wrapped + n);
        zeroed_[i] = 0.0f, in.all_valid = false;
      }
  in.psi = in.all_valid ? wrapped : zeroed_.data();
  in.long_map = std::max(rows_, cols_) > kLongAxis;
  return in;
}

engine_status map_unwrapper::laplacian_estimate(const map_inputs& in, float* out, unwrap_report* report) {
  if (in.weights)
    return PHASE_FAILURE(failure_kind::bad_input, "the laplacian method takes no weights; use ls or irls");
  PHASE_TRY(transforms_ready());
  if (!fixed_.ops) PHASE_TRY(create_fixed_pass(ops_, &fixed_, rows_, cols_, in.psi));
  return laplacian_pass(ops_, t_, fixed_, in.psi, out, &estimate_, &report->ms);
}

// The plain least-squares unwrap of a whole map, where the back end fuses it
// into its transforms: no solver buffers, the result straight into out.
bool map_unwrapper::fuses_least_squares(unwrap_method method, const map_inputs& in) const {
  return method == unwrap_method::ls && in.all_valid && !in.weights && settings_.refine == 0 &&
         settings_.transform == transform_kind::fft && ops_.ls_unwrap && !in.long_map;
}

engine_status map_unwrapper::fused_least_squares(const float* wrapped, float* out, unwrap_report* report) {
  PHASE_TRY(transforms_ready());
  const auto start = std::chrono::steady_clock::now();
  PHASE_TRY(ops_.ls_unwrap(t_.plan, wrapped, out));
  report->ms += std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {};
}

// Edge weights: 0 where either pixel is invalid, else the smaller of the two
// pixels' weights (1 without weights).
void map_unwrapper::make_edge_weights(const map_inputs& in) {
  const size_t n = static_cast<size_t>(rows_) * cols_;
  const int rows = rows_, cols = cols_;
  const unsigned char* valid = in.valid;
  const float* weights = in.weights;
  base_wx_.assign(n, 0.0f);
  base_wy_.assign(n, 0.0f);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const size_t i = static_cast<size_t>(y) * cols + x;
      const bool here = in.all_valid || valid[i];
      const float w = weights ? weights[i] : 1.0f;
      if (x + 1 < cols && here && (in.all_valid || valid[i + 1]))
        base_wx_[i] = weights ? std::min(w, weights[i + 1]) : 1.0f;
      if (y + 1 < rows && here && (in.all_valid || valid[i + cols]))
        base_wy_[i] = weights ? std::min(w, weights[i + cols]) : 1.0f;
    }
}

// Least squares (or, from a laplacian estimate, its refinement) of one map:
// the first fit, the reweighting rounds of irls, the refinement rounds, and
// the snap onto the fit, each region aligned first. Invalid pixels come out
// as NaN.
engine_status map_unwrapper::least_squares(unwrap_method method, const map_inputs& in, float* out,
                                           unwrap_report* report) {
  least_squares_run run;
  run.need_base = !in.all_valid || in.weights || method == unwrap_method::irls;
  if (run.need_base) make_edge_weights(in);
  // Each region of valid pixels has a constant of its own, which a weighted
  // solve leaves undetermined: removed after every such solve, and each
  // region aligned on its own before the snap. Regions are joined by valid
  // neighbours, whatever their weights: where a band of zero weight parts a
  // region, the solve's own constants for its parts, which continue each
  // other smoothly through the band, are kept.
  run.per_region = run.need_base || in.long_map;
  run.weighted = !in.all_valid || in.weights;
  if (run.per_region)
    find_pixel_regions(in.psi, in.all_valid ? nullptr : in.valid, rows_, cols_, in.long_map, &regions_);
  PHASE_TRY(least_squares_buffers(run.need_base, method == unwrap_method::irls));
  PHASE_TRY(load_ls_frame(ls_, in.psi, run.need_base ? base_wx_.data() : nullptr,
                          run.need_base ? base_wy_.data() : nullptr));
  PHASE_TRY(transforms_ready());
  // Weights of the plain least-squares solves: none (one Poisson solve) when
  // every pixel is valid and there are no quality weights.
  run.wx = run.weighted ? ls_.d_base_wx : nullptr;
  run.wy = run.weighted ? ls_.d_base_wy : nullptr;

  PHASE_TRY(ops_.event_record(ls_.start_event));
  PHASE_TRY(first_fit(method, in, run, report));
  if (method == unwrap_method::irls) PHASE_TRY(reweight_towards_l1(report));
  PHASE_TRY(refine(in, run, report));
  PHASE_TRY(align_and_snap(in, run, out));
  PHASE_TRY(ops_.event_record(ls_.stop_event));
  PHASE_TRY(ops_.event_synchronize(ls_.stop_event));
  float ms = 0.0f;
  PHASE_TRY(ops_.event_elapsed_ms(ls_.start_event, ls_.stop_event, &ms));
  report->ms += ms;
  if (!in.all_valid)
    for (size_t i = 0; i < static_cast<size_t>(rows_) * cols_; ++i)
      if (!in.valid[i]) out[i] = std::numeric_limits<float>::quiet_NaN();
  return {};
}

// Removes each region's mean from the device image d.
engine_status map_unwrapper::recentre(float* d) {
  const size_t n = static_cast<size_t>(rows_) * cols_;
  return on_host(ops_, d, n, &host_, [&](float* v) { remove_region_means(regions_, v, n); });
}

// The first estimate into d_phi: the laplacian estimate as it is; on a long
// map, the tree integral psi + 2 pi K plus the fit of what it leaves; else
// the fit of the wrapped differences.
engine_status map_unwrapper::first_fit(unwrap_method method, const map_inputs& in, const least_squares_run& run,
                                       unwrap_report* report) {
  const size_t n = static_cast<size_t>(rows_) * cols_;
  ls_buffers& s = ls_;
  int* const iterations = &report->cg_iterations;
  if (method == unwrap_method::laplacian) return ops_.upload(s.d_phi, estimate_.data(), n * sizeof(float));
  PHASE_TRY(fill_zeros(ops_, s.d_phi, rows_, cols_));
  if (in.long_map) {
    host_.resize(n);
    const float* host_wx = run.weighted ? base_wx_.data() : nullptr;
    const float* host_wy = run.weighted ? base_wy_.data() : nullptr;
    tree_residual_divergence(in.psi, regions_, host_wx, host_wy, rows_, cols_, host_.data());
    PHASE_TRY(ops_.upload(s.d_b, host_.data(), n * sizeof(float)));
    PHASE_TRY(solve_ls_for_divergence(t_, s, s.d_b, run.wx, run.wy, s.d_phi, iterations));
    return on_host(ops_, s.d_phi, n, &host_, [&](float* v) { align_regions(in.psi, regions_, true, v, n); });
  }
  PHASE_TRY(solve_wrapped_ls(t_, s, s.d_psi, run.wx, run.wy, s.d_phi, iterations));
  if (run.wx) PHASE_TRY(recentre(s.d_phi));
  return {};
}

// irls: rounds of weights from the last fit's residuals, towards an L1 fit.
engine_status map_unwrapper::reweight_towards_l1(unwrap_report* report) {
  ls_buffers& s = ls_;
  for (int round = 0; round < kIrlsRounds; ++round) {
    PHASE_STOP_IF_CANCELLED();
    PHASE_TRY(ops_.elementwise(elementwise_op::l1_weights, l1_weights_args(rows_, cols_, s.d_wx, s.d_wy, s.d_base_wx,
                                                                           s.d_base_wy, s.d_phi, s.d_psi,
                                                                           kIrlsEpsilon)));
    PHASE_TRY(solve_wrapped_ls(t_, s, s.d_psi, s.d_wx, s.d_wy, s.d_phi, &report->cg_iterations, kIrlsCgIterations));
    PHASE_TRY(recentre(s.d_phi));
  }
  return {};
}

// Refinement: solve again for the wrapped residual and add the correction;
// with --refine auto, until no pixel's whole turns change.
engine_status map_unwrapper::refine(const map_inputs& in, const least_squares_run& run, unwrap_report* report) {
  const size_t n = static_cast<size_t>(rows_) * cols_;
  ls_buffers& s = ls_;
  const bool automatic = settings_.refine == kRefineAuto;
  const int rounds = automatic ? kMaxAutoRefinements : settings_.refine;
  std::vector<int> previous, now;
  if (automatic && rounds > 0) PHASE_TRY(whole_turns(ops_, s.d_phi, in.psi, n, &previous));
  for (int round = 0; round < rounds; ++round) {
    PHASE_STOP_IF_CANCELLED();
    const elementwise_args residual = wrapped_and_fit_args(rows_, cols_, s.d_res, s.d_psi, s.d_phi);
    PHASE_TRY(ops_.elementwise(elementwise_op::wrapped_residual, residual));
    if (run.wx) PHASE_TRY(fill_zeros(ops_, s.d_delta, rows_, cols_));
    PHASE_TRY(solve_wrapped_ls(t_, s, s.d_res, run.wx, run.wy, s.d_delta, &report->cg_iterations));
    if (run.wx) PHASE_TRY(recentre(s.d_delta));
    PHASE_TRY(ops_.saxpy(t_.blas, static_cast<int>(n), 1.0f, s.d_delta, s.d_phi));
    ++report->refinements;
    if (automatic) {
      PHASE_TRY(whole_turns(ops_, s.d_phi, in.psi, n, &now));
      if (now == previous) break;
      previous.swap(now);
    }
  }
  return {};
}

// Each region (or the whole map) aligned on the wrapped phase, then the
// wrapped phase snapped onto the estimate with whole multiples of 2*pi into
// out.
engine_status map_unwrapper::align_and_snap(const map_inputs& in, const least_squares_run& run, float* out) {
  const size_t n = static_cast<size_t>(rows_) * cols_;
  ls_buffers& s = ls_;
  if (run.per_region)
    PHASE_TRY(on_host(ops_, s.d_phi, n, &host_, [&](float* v) { align_regions(in.psi, regions_, false, v, n); }));
  else
    PHASE_TRY(align_constant(ops_, t_, s, in.all_valid ? nullptr : in.valid, rows_, cols_));
  PHASE_TRY(ops_.elementwise(elementwise_op::snap, wrapped_and_fit_args(rows_, cols_, s.d_res, s.d_psi, s.d_phi)));
  PHASE_TRY(ops_.synchronize());
  return ops_.download(out, s.d_res, n * sizeof(float));
}

engine_status unwrap_map(const backend_ops& ops, const float* wrapped, const unsigned char* valid, int rows, int cols,
                         const unwrap_settings& settings, float* out, unwrap_report* report, const float* weights) {
  return out_of_memory_as_status(__FILE__, __LINE__, [&] {
    map_unwrapper unwrapper(ops, rows, cols, settings);
    return unwrapper.unwrap(wrapped, valid, weights, out, report);
  });
}

size_t unwrap_working_bytes(int rows, int cols, const unwrap_settings& settings, bool has_invalid,
                            bool has_weights, bool fused_least_squares) {
  const size_t image = sizeof(float) * static_cast<size_t>(rows) * cols;
  const bool irls = settings.method == unwrap_method::irls;
  const bool base = has_invalid || irls || has_weights;
  const bool laplacian = settings.method == unwrap_method::laplacian;
  // Measured as the peak resident memory of the tool above its own input
  // and result, on noisy 2048 x 2048 and 4096 x 4096 maps.
  if (settings.method == unwrap_method::mcf || settings.method == unwrap_method::automatic)
    // The network's loops, the shortest-path forests' labels and paths and
    // the gradients' moves in a byte each, then the corrections, the costs
    // made again from the network, the links and LEMON's solves: 13.4
    // images at 2048 x 2048, 13.2 at 4096 x 4096 and 13.1 at 8192 x 8192
    // and where all-alike weights break ties. Invalid pixels add the
    // zeroed copy and more besides: 1.6 to 1.8 images more for a hole or
    // 0.2 % of the pixels invalid at random, 4.7 at 2 %, 11.1 at 10 %, and
    // 5.8 at 30 %, where the network is of groups; with 4 more, the whole
    // run is within 27 % of every one of them.
    return image * (has_invalid ? 18 : 14);
  if (settings.method == unwrap_method::quality)
    // Reliabilities, edge keys and order, and the groups: 6 images.
    return image * 7;
  if (settings.method == unwrap_method::ls && fused_least_squares && !has_invalid && !has_weights &&
      settings.refine == 0 && settings.transform == transform_kind::fft && std::max(rows, cols) <= kLongAxis)
    return image * 3;  // the one fused pass: the plan's buffers and the fit (2.5 images)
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
