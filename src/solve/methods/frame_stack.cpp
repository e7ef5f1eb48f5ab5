#include "solve/methods/frame_stack.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/cancellation.h"
#include "solve/flow/residues.h"
#include "solve/methods/connected_components.h"
#include "solve/methods/decorrelated_ground.h"
#include "solve/methods/phase_consistency.h"
#include "solve/methods/pixel_inputs.h"
#include "solve/methods/unwrap_map.h"

namespace {

// What a frame's report counts of the `total` pixels for which counts(i)
// holds: all of them, or those in the view's counted window (a tile's
// core) where it has one. The frame is cols wide.
template <class Counts>
size_t reported_count(const frame_view& view, size_t total, int cols, Counts counts) {
  const frame_view::window& w = view.counted;
  if (w.rows == 0 || total == 0) return total;
  size_t count = 0;
  for (int r = w.first_row; r < w.first_row + w.rows; ++r)
    for (int c = w.first_col; c < w.first_col + w.cols; ++c) count += counts(static_cast<size_t>(r) * cols + c);
  return count;
}

std::string frame_name(const std::string& name, const frame_names& names, int64_t f) {
  if (&name == &names.wrapped && static_cast<size_t>(f) < names.frame_inputs.size()) return names.frame_inputs[f];
  return names.stack ? name + " frame " + std::to_string(f) : name;
}

// What the workers share: the next frame to take, the first failure, the sums.
struct shared_progress {
  std::atomic<int64_t> next{0};
  int workers = 1;
  std::mutex lock;
  int64_t failed_frame = std::numeric_limits<int64_t>::max();
  engine_status failure;
  stack_report total;

  void fail(int64_t f, const engine_status& status) {
    const std::lock_guard<std::mutex> hold(lock);
    if (f < failed_frame) failed_frame = f, failure = status;
  }
  bool stopped_before(int64_t f) {
    const std::lock_guard<std::mutex> hold(lock);
    return failed_frame < f;
  }
};

// The flow and the automatic method count the residues anyway.
bool method_counts_residues(unwrap_method m) { return m == unwrap_method::mcf || m == unwrap_method::automatic; }

// An out-of-memory failure of a frame, saying how much the work of the
// method that ran needs, for every worker.
engine_status with_memory_needed(engine_status status, const backend_ops& ops, int rows, int cols,
                                 const unwrap_settings& settings, unwrap_method path, bool has_invalid,
                                 bool has_weights, int workers) {
  unwrap_settings ran = settings;
  if (settings.method == unwrap_method::automatic) ran.method = path;
  const size_t needed = static_cast<size_t>(workers) *
                        unwrap_working_bytes(rows, cols, ran, has_invalid, has_weights, ops.ls_unwrap != nullptr);
  status.message = "about " + std::to_string((needed + 999999) / 1000000) + " MB needed for a " +
                   std::to_string(rows) + " x " + std::to_string(cols) + " map on the " +
                   (std::string(ops.name) == "cpu" ? "CPU" : "GPU") + " (" + status.message + ")";
  return status;
}

// One worker's share: the next frame not yet taken, until none is left or
// a frame has failed before it.
// The frame's weights from its coherence, into scratch: the coherence is
// checked as weights are, and may not come with weights of its own.
engine_status weigh_by_coherence(const frame_names& names, int64_t f, double looks, int rows, int cols,
                                 const unsigned char* valid, frame_view* view, frame_scratch* scratch) {
  const std::string name = frame_name(names.coherence, names, f);
  if (view->weights)
    return PHASE_FAILURE(failure_kind::bad_input,
                         name + ": a coherence map makes the weights; give it or weights, not both");
  PHASE_TRY(check_weights(name, view->coherence, valid, rows, cols, "coherence"));
  const size_t pixels = static_cast<size_t>(rows) * cols;
  scratch->coherence_weights.resize(pixels);
  weights_from_coherence(view->coherence, pixels, looks, scratch->coherence_weights.data());
  view->weights = scratch->coherence_weights.data();
  return {};
}

// The quality that says which ground of a frame is decorrelated, if any:
// its coherence map where given; else the phase consistency estimated from
// its phase, where the components ask for it or where the flow is to run
// over the map. There it spares the flow the residues of noise, which cost
// it seconds in a lake of noise and minutes in a large one; where least
// squares runs, nothing would be gained.
struct frame_quality {
  const float* values = nullptr;  // null: none
  float least = 0.0f;             // pixels below it are decorrelated
  bool steers_unwrap = false;     // decorrelated ground is set aside, and regions levelled
  bool estimated = false;         // from the phase, not a coherence map
  bool counted = false;           // residues counted over the valid pixels
  size_t residues = 0;
};

frame_quality quality_of(const frame_view& view, const unsigned char* valid, int rows, int cols,
                         const unwrap_settings& settings, int threads, frame_scratch* scratch) {
  frame_quality quality;
  if (view.coherence) {
    quality.values = view.coherence;
    quality.least = settings.least_component_coherence;
    quality.steers_unwrap = true;
    return quality;
  }
  bool flow = settings.method == unwrap_method::mcf;
  if (settings.method == unwrap_method::automatic) {
    quality.residues = count_residues_of(view.wrapped, valid, rows, cols);
    quality.counted = true;
    flow = automatic_takes_flow(quality.residues, count_valid_loops(valid, rows, cols));
  }
  if (!flow && !view.labels) return quality;
  scratch->consistency.resize(static_cast<size_t>(rows) * cols);
  estimate_phase_consistency(view.wrapped, valid, rows, cols, scratch->consistency.data(), threads);
  quality.values = scratch->consistency.data();
  quality.least = kLeastConsistency;
  quality.steers_unwrap = flow;
  quality.estimated = true;
  return quality;
}

void unwrap_frames_in_turn(const backend_ops& ops, int rows, int cols, const unwrap_settings& settings,
                           int64_t count, const frame_names& names, bool count_residues, const frame_source& source,
                           const frame_finished& finished, shared_progress* progress,
                           const std::atomic<bool>* cancel) {
  const size_t pixels = static_cast<size_t>(rows) * cols;
  const cancel_scope stop_when(cancel);
  const engine_status failed = out_of_memory_as_status(__FILE__, __LINE__, [&] {
    map_unwrapper unwrapper(ops, rows, cols, settings);
    frame_scratch scratch;
    std::vector<unsigned char> valid(pixels), land;
    std::vector<uint32_t> component_labels;
    stack_report mine;
    for (int64_t f = progress->next++; f < count; f = progress->next++) {
      if (progress->stopped_before(f)) break;
      frame_view view;
      engine_status status = cancel_requested() ? cancelled_failure() : source(f, &scratch, &view);
      size_t invalid = 0;
      if (status.ok()) {
        invalid = mark_valid_pixels(view.wrapped, view.mask, pixels, valid.data());
        status = check_phase_magnitudes(frame_name(names.wrapped, names, f), view.wrapped,
                                        invalid ? valid.data() : nullptr, rows, cols);
        if (status.ok() && view.weights)
          status = check_weights(frame_name(names.weights, names, f), view.weights, invalid ? valid.data() : nullptr,
                                 rows, cols);
        if (status.ok() && view.coherence)
          status = weigh_by_coherence(names, f, settings.looks, rows, cols, invalid ? valid.data() : nullptr, &view,
                                      &scratch);
      }
      if (status.ok() && invalid == pixels && view.may_be_empty) {
        std::fill(view.out, view.out + pixels, std::numeric_limits<float>::quiet_NaN());
        if (view.labels) std::fill(view.labels, view.labels + pixels, 0u);
        mine.invalid_pixels += reported_count(view, invalid, cols, [&](size_t i) { return !valid[i]; });
        if (finished) status = finished(f, view);
        if (!status.ok()) {
          progress->fail(f, status);
          break;
        }
        continue;
      }
      if (status.ok())
        status = check_unwrappable(frame_name(names.wrapped, names, f), invalid, pixels, settings.method,
                                   view.weights != nullptr);
      const unsigned char* const valid_pixels = invalid ? valid.data() : nullptr;
      frame_quality quality;
      if (status.ok())
        quality = quality_of(view, valid_pixels, rows, cols, settings,
                             ops.host_threads ? std::max(1, ops.host_threads(0)) : 1, &scratch);
      // The connected components, where asked for or where a quality says
      // which ground is decorrelated: a lake of it inside one region of land
      // is set aside and filled from the land, and the regions that such
      // ground parts are levelled to continue the phase across it.
      uint32_t* labels = view.labels;
      uint32_t regions = 0;
      if (status.ok() && (view.labels || quality.values)) {
        if (!labels) component_labels.resize(pixels), labels = component_labels.data();
        regions = label_components(valid_pixels, quality.values, rows, cols, settings.smallest_component,
                                   quality.least, labels);
      }
      unwrap_report report;
      size_t aside = 0;
      if (status.ok()) {
        if (quality.steers_unwrap) {
          aside = set_aside_decorrelated(valid_pixels, labels, regions, rows, cols, settings.smallest_component,
                                         quality.estimated, &land);
          if (aside > 0 && quality.estimated)
            aside += widen_set_aside(valid_pixels, rows, cols, kConsistencyRadius, settings.smallest_component, &land);
        }
        if (aside > 0 && aside == pixels - invalid) {
          // Noise all over: nothing to unwrap, and the fill is as good a
          // guess as any.
          std::fill(view.out, view.out + pixels, std::numeric_limits<float>::quiet_NaN());
          report.residues = quality.residues;
        } else {
          status = unwrapper.unwrap(view.wrapped, aside ? land.data() : valid_pixels, view.weights, view.out, &report,
                                    quality.counted && !aside ? &quality.residues : nullptr);
        }
        if (status.ok() && aside) fill_from_land(view.wrapped, valid_pixels, land, rows, cols, view.out);
        if (status.ok() && quality.steers_unwrap) relevel_across_gaps(labels, regions, rows, cols, view.out);
      }
      if (status.kind == failure_kind::out_of_memory)
        status = with_memory_needed(status, ops, rows, cols, settings, report.path, invalid > 0,
                                    view.weights != nullptr, progress->workers);
      const bool noise = status.ok() && aside > 0 && aside == pixels - invalid;
      mine.flow_frames += !noise && report.path == unwrap_method::mcf;
      mine.reweighted_frames += !noise && report.path == unwrap_method::irls;
      mine.noise_frames += noise;
      mine.decorrelated_pixels += reported_count(
          view, aside, cols, [&](size_t i) { return (!valid_pixels || valid_pixels[i]) && !land[i]; });
      if (status.ok() && finished) status = finished(f, view);
      if (!status.ok()) {
        progress->fail(f, status);
        break;
      }
      mine.invalid_pixels += reported_count(view, invalid, cols, [&](size_t i) { return !valid[i]; });
      mine.unwrap.ms += report.ms;
      mine.unwrap.refinements += report.refinements;
      mine.unwrap.cg_iterations += report.cg_iterations;
      if (method_counts_residues(settings.method))
        mine.residues += report.residues;
      else if (count_residues)
        mine.residues += count_residues_of(view.wrapped, invalid ? valid.data() : nullptr, rows, cols);
    }
    const std::lock_guard<std::mutex> hold(progress->lock);
    progress->total.invalid_pixels += mine.invalid_pixels;
    progress->total.residues += mine.residues;
    progress->total.flow_frames += mine.flow_frames;
    progress->total.reweighted_frames += mine.reweighted_frames;
    progress->total.noise_frames += mine.noise_frames;
    progress->total.decorrelated_pixels += mine.decorrelated_pixels;
    progress->total.unwrap.ms += mine.unwrap.ms;
    progress->total.unwrap.refinements += mine.unwrap.refinements;
    progress->total.unwrap.cg_iterations += mine.unwrap.cg_iterations;
    return engine_status();
  });
  if (!failed.ok()) progress->fail(-1, failed);
}

}  // namespace

std::string paths_taken(const stack_report& report, int64_t frames) {
  const size_t others = report.flow_frames + report.reweighted_frames + report.noise_frames;
  std::string paths;
  const auto add = [&](bool taken, const char* name) {
    if (taken) paths += (paths.empty() ? "" : " and ") + std::string(name);
  };
  add(static_cast<size_t>(frames) > others, "ls");
  add(report.reweighted_frames > 0, "irls");
  add(report.flow_frames > 0, "mcf");
  add(report.noise_frames > 0, "fill");
  return paths;
}

int stack_workers(const backend_ops& ops, int64_t count) {
  if (!ops.host_threads || count < 2) return 1;
  const int threads = std::max(1, ops.host_threads(0));
  return static_cast<int>(std::min<int64_t>(threads, count));
}

engine_status unwrap_frames(const backend_ops& ops, int rows, int cols, const unwrap_settings& settings,
                            int64_t count, int workers, const frame_names& names, bool count_residues,
                            const frame_source& source, stack_report* report, const std::atomic<bool>* cancel,
                            const frame_finished& finished) {
  shared_progress progress;
  progress.workers = std::max(workers, 1);
  *report = stack_report();
  if (workers <= 1 || !ops.host_threads) {
    unwrap_frames_in_turn(ops, rows, cols, settings, count, names, count_residues, source, finished, &progress,
                          cancel);
  } else {
    // Each worker's work runs on its own thread alone.
    const auto one_thread_each = [&] {
      ops.host_threads(1);
      unwrap_frames_in_turn(ops, rows, cols, settings, count, names, count_residues, source, finished, &progress,
                            cancel);
    };
    std::vector<std::thread> threads;
    try {
      for (int w = 1; w < workers; ++w) threads.emplace_back(one_thread_each);
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones started and this one share the frames.
    }
    const int before = ops.host_threads(threads.empty() ? 0 : 1);
    unwrap_frames_in_turn(ops, rows, cols, settings, count, names, count_residues, source, finished, &progress,
                          cancel);
    ops.host_threads(before);
    for (std::thread& t : threads) t.join();
  }
  *report = progress.total;
  report->residues_counted = count_residues || method_counts_residues(settings.method);
  return progress.failure;
}
