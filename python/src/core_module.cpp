// phaseunroll._core: the unwrap engine for NumPy arrays. The Python side
// (phaseunroll/__init__.py) checks and shapes the arguments; this side reads
// each frame where it lies (copying only frames that are not float32 rows in
// order), unwraps the frames in turn with one plan and one set of buffers,
// and releases the GIL while it works.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/backend_choice.h"
#include "solve/methods/frame_stack.h"
#include "solve/methods/pixel_inputs.h"
#include "solve/methods/tiled_unwrap.h"
#include "solve/methods/unwrap_volume.h"
#include "core/cancellation.h"
#include "core/phase_math.h"

namespace nb = nanobind;

namespace {

using any_array = nb::ndarray<nb::numpy, nb::ro, nb::ndim<3>>;
using mask_array = nb::ndarray<nb::numpy, nb::ro, bool, nb::ndim<3>>;
using out_array = nb::ndarray<nb::numpy, float, nb::ndim<3>, nb::c_contig>;
using labels_array = nb::ndarray<nb::numpy, uint32_t, nb::ndim<3>, nb::c_contig>;

// The CUDA back end beside this extension, opened once.
engine_status load_beside_module(const backend_ops** ops) {
  // Both statics are initialised on the first call, and the language makes concurrent first calls
  // wait for that one. table stands before status because the initialiser of status writes into
  // it. A failed opening is remembered too: later calls return the same failure without another
  // try.
  static const backend_ops* table = nullptr;
  static const engine_status status =
      load_cuda_backend_in(module_folder(reinterpret_cast<const void*>(&load_beside_module)), &table);
  *ops = table;
  return status;
}

// A frame of a 3-D array of float32, float64, complex64 or complex128, any
// strides.
struct array_frames {
  // Borrowed from the NumPy array, which must outlive this struct. The pointer is untyped, so
  // is_double and is_complex together decide how it is read.
  const void* data = nullptr;
  bool is_double = false;   // float64, or complex128
  bool is_complex = false;  // read as its phase
  // An element of a complex array is one real and imaginary pair, so its strides are doubled when
  // it is read as plain floats or doubles.
  int64_t frames = 0, frame_stride = 0, row_stride = 0, col_stride = 0;  // in elements
};

// bits is the size of the whole element, so a complex64 value is asked for as 64 and a complex128
// one as 128. lanes == 1 refuses vector elements.
bool is_float(const nb::dlpack::dtype& t, int bits) {
  return t.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Float) && t.bits == bits && t.lanes == 1;
}

bool is_complex(const nb::dlpack::dtype& t, int bits) {
  return t.code == static_cast<uint8_t>(nb::dlpack::dtype_code::Complex) && t.bits == bits && t.lanes == 1;
}

// Takes the layout alone and copies no pixels. Any type other than the four expected would come
// out here as plain float32, so unwrap_stack checks the types before it calls this.
array_frames source_of(const any_array& a) {
  array_frames s;
  s.data = a.data();
  s.is_complex = is_complex(a.dtype(), 64) || is_complex(a.dtype(), 128);
  s.is_double = is_float(a.dtype(), 64) || is_complex(a.dtype(), 128);
  s.frames = static_cast<int64_t>(a.shape(0));
  // A stride of 0 makes a lone frame serve every index: weights of shape (1, rows, cols) beside
  // ten wrapped frames are read from the same place for f = 0 and f = 9.
  s.frame_stride = a.shape(0) == 1 ? 0 : a.stride(0);
  s.row_stride = a.stride(1);
  s.col_stride = a.stride(2);
  return s;
}

// The frame as float32 rows in order: in place when it already is, else
// copied into scratch; complex values as their phase.
const float* frame_pointer(const array_frames& s, int64_t f, int rows, int cols, std::vector<float>* scratch) {
  // An offset in elements, kept in 64 bits because a long stack can pass what an int holds.
  const int64_t start = (s.frames == 1 ? 0 : f) * s.frame_stride;
  // With a single row the row stride is never stepped over, so its value does not matter. Rows
  // with gaps between them, as in a slice of a wider array, fail the test and are copied.
  if (!s.is_double && !s.is_complex && s.col_stride == 1 && (s.row_stride == cols || rows == 1))
    return static_cast<const float*>(s.data) + start;
  // The vector keeps its capacity, so frames of one size allocate once for each scratch. The
  // pointer returned below holds until the scratch is next filled, which is why each input has a
  // scratch vector of its own.
  scratch->resize(static_cast<size_t>(rows) * cols);
  float* dst = scratch->data();
  // Reads one pixel at an element offset. The complex cases double the offset to reach the real
  // part, with the imaginary part next to it; float64 values are narrowed to float32, the type the
  // engine works in.
  const auto value = [&](int64_t at) -> float {
    if (s.is_complex && s.is_double) {
      const double* z = static_cast<const double*>(s.data) + 2 * at;
      return phase_of_complex(z[0], z[1]);
    }
    if (s.is_complex) {
      const float* z = static_cast<const float*>(s.data) + 2 * at;
      return phase_of_complex(z[0], z[1]);
    }
    return s.is_double ? static_cast<float>(static_cast<const double*>(s.data)[at])
                       : static_cast<const float*>(s.data)[at];
  };
  // Strides are signed, so reversed axes work as well. For a 3 x 4 frame stored column by column,
  // row_stride is 1 and col_stride is 3, and pixel (1, 2) is read at start + 1 + 6 = start + 7.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) *dst++ = value(start + r * s.row_stride + c * s.col_stride);
  return scratch->data();
}

// The mask's frame as one byte a pixel in row order: in place or copied.
const unsigned char* mask_pointer(const mask_array& m, int64_t f, int rows, int cols,
                                  std::vector<unsigned char>* scratch) {
  // Strides count elements, and a bool element is one byte, so they serve as byte offsets from
  // base unchanged. As with weights, a mask of one frame is used for every frame of the stack.
  const int64_t start = (m.shape(0) == 1 ? 0 : f) * m.stride(0);
  const unsigned char* base = reinterpret_cast<const unsigned char*>(m.data());
  if (m.stride(2) == 1 && (m.stride(1) == cols || rows == 1)) return base + start;
  scratch->resize(static_cast<size_t>(rows) * cols);
  unsigned char* dst = scratch->data();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) *dst++ = base[start + r * m.stride(1) + c * m.stride(2)];
  return scratch->data();
}

// Runs work without the GIL on a thread of its own, while this thread looks
// for signals every few tens of milliseconds: Python runs its signal handlers
// (Ctrl-C's raises KeyboardInterrupt) only on its main thread, with the GIL,
// between calls. When a handler raises, the work is asked to stop, and this
// returns true, with the exception set, once it has stopped and freed
// everything. Where no thread can be started, the work runs here.
bool run_watching_signals(const std::function<void()>& work, std::atomic<bool>* cancel) {
  // The worker holds references to these locals, so this function may not return before the worker
  // has been joined.
  std::mutex lock;
  std::condition_variable finished;
  bool done = false, interrupted = false;
  // Lasts until the function returns. Its destructor takes the GIL back, so the caller may touch
  // Python objects and throw the pending exception straight away.
  nb::gil_scoped_release unlocked;
  std::thread worker;
  try {
    // work must not let an exception out: one that leaves a thread's function ends the process.
    // The callers' lambdas therefore hand their result back through a captured status.
    worker = std::thread([&] {
      work();
      const std::lock_guard<std::mutex> hold(lock);
      done = true;
      finished.notify_all();
    });
  } catch (const std::system_error&) {
    // No signal is looked at on this path and cancel stays unset, so the work runs to its end and
    // a waiting Ctrl-C is handled after the call.
    work();
    return false;
  }
  std::unique_lock<std::mutex> hold(lock);
  // The wait gives up the mutex while it sleeps and wakes early when the worker finishes, so a
  // short job does not pay the full 50 ms. done is tested under the mutex, so a finish that falls
  // between two waits is still seen.
  while (!done) {
    finished.wait_for(hold, std::chrono::milliseconds(50));
    // After an interrupt the loop goes on waiting for the worker but runs no more handlers,
    // because an exception is already pending on this thread.
    if (done || interrupted) continue;
    // The mutex is let go before the GIL is asked for. Another Python thread may hold the GIL for
    // long, and a handler may run for long; the worker could not record that it is done meanwhile
    // if the mutex were kept.
    hold.unlock();
    {
      nb::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) interrupted = true;
    }
    // This is only a request. The work stops when it next looks at the flag, so the time from
    // Ctrl-C to the exception depends on how often it looks. If the work has just finished, the
    // interrupt still wins and the caller drops the result.
    if (interrupted) cancel->store(true);
    hold.lock();
  }
  hold.unlock();
  // Joining is required before the thread object is destroyed. It also makes everything the worker
  // wrote, such as status and the reports, visible to this thread.
  worker.join();
  return interrupted;
}

// A failed engine call as the Python exception for it: ValueError for bad
// input, MemoryError, and RuntimeError for the rest, a device failure
// naming the back end (ops, where one ran).
void raise_if_failed(const engine_status& status, const backend_ops* ops) {
  // Call with the GIL held, as the Python exceptions are made here. It returns normally only for
  // failure_kind::none, so the code after a call can rely on the run's results.
  switch (status.kind) {
    case failure_kind::none: return;
    case failure_kind::bad_input: throw nb::value_error(status.message.c_str());
    case failure_kind::out_of_memory:
      PyErr_SetString(PyExc_MemoryError, status.message.c_str());
      // python_error picks up the exception that is set at the moment it is constructed, so
      // PyErr_SetString has to come first.
      throw nb::python_error();
    case failure_kind::device:
      if (ops) throw std::runtime_error(std::string("device failure on the ") + ops->description + ": " + describe(status));
      throw std::runtime_error(status.message);
    default: throw std::runtime_error(status.message);
  }
}

// Works in three stages: the arguments are checked with the GIL held, the run lambda does the
// engine's work without it, and the dict is built once it is held again. The array parameters live
// through the whole call, which keeps the raw pointers taken from them valid.
nb::dict unwrap_stack(const any_array& wrapped, std::optional<mask_array> mask, std::optional<any_array> weights,
                      out_array out, const std::string& method, int refine, const std::string& device,
                      const std::string& transform, bool count, double weights_largest,
                      std::optional<any_array> coherence, double looks, std::optional<labels_array> labels,
                      double smallest_component, double least_component_coherence, int threads,
                      size_t max_memory, int tiles_down, int tiles_across, int tile_overlap, bool estimate) {
  unwrap_settings settings;
  if (!method_from_name(method.c_str(), &settings.method))
    throw nb::value_error(("method takes auto, ls, irls, laplacian, mcf or quality, not '" + method + "'").c_str());
  if (transform != "fft" && transform != "gemm")
    throw nb::value_error(("transform takes fft or gemm, not '" + transform + "'").c_str());
  settings.transform = transform == "gemm" ? transform_kind::gemm : transform_kind::fft;
  settings.refine = refine;
  // The range is tested as a negated "inside" so that NaN is refused as well: every comparison
  // with NaN is false, and the negation turns that into an error. The two tests below do the same.
  if (!(looks >= 1.0 && looks <= 1e6))
    throw nb::value_error(("nlooks takes a number of looks from 1 to 1000000, not " + std::to_string(looks)).c_str());
  settings.looks = looks;
  if (!(smallest_component >= 0.0 && smallest_component <= 1.0))
    throw nb::value_error("conncomp_min_size takes a number from 0 to 1");
  if (!(least_component_coherence >= 0.0 && least_component_coherence <= 1.0))
    throw nb::value_error("conncomp_coherence takes a number from 0 to 1");
  settings.smallest_component = smallest_component;
  settings.least_component_coherence = static_cast<float>(least_component_coherence);
  device_choice choice;
  if (!device_from_name(device.c_str(), &choice))
    throw nb::value_error(("device takes auto, cpu or cuda, not '" + device + "'").c_str());
  // Only wrapped may be complex. Weights and coherence are magnitudes, and frame_pointer would
  // silently turn complex ones into phases.
  const auto real = [](const any_array& a) { return is_float(a.dtype(), 32) || is_float(a.dtype(), 64); };
  if (!real(wrapped) && !is_complex(wrapped.dtype(), 64) && !is_complex(wrapped.dtype(), 128))
    throw nb::type_error("wrapped reaches the engine as float32, float64, complex64 or complex128");
  if (weights && !real(*weights)) throw nb::type_error("weights reach the engine as float32 or float64");
  if (coherence && !real(*coherence)) throw nb::type_error("coherence reaches the engine as float32 or float64");

  // call_ms is counted from here, after the argument checks, so it covers the choice of back end,
  // the planning and the thread's start as well as the unwrap.
  const auto called = std::chrono::steady_clock::now();
  const int64_t frames = static_cast<int64_t>(wrapped.shape(0));
  const int rows = static_cast<int>(wrapped.shape(1)), cols = static_cast<int>(wrapped.shape(2));
  const size_t pixels = static_cast<size_t>(rows) * cols;
  const array_frames wrapped_frames = source_of(wrapped);
  const std::optional<array_frames> weight_frames =
      weights ? std::optional<array_frames>(source_of(*weights)) : std::nullopt;
  const std::optional<array_frames> coherence_frames =
      coherence ? std::optional<array_frames>(source_of(*coherence)) : std::nullopt;
  // Each worker reads its frames where they lie, into its own scratch when
  // they are not float32 rows in order.
  const ::frame_source source = [&](int64_t f, frame_scratch* scratch, frame_view* view) {
    view->wrapped = frame_pointer(wrapped_frames, f, rows, cols, &scratch->wrapped);
    // Without a mask the view's field is left as it came; the same goes for weights, coherence and
    // labels.
    if (mask) view->mask = mask_pointer(*mask, f, rows, cols, &scratch->mask);
    if (weight_frames) {
      view->weights = frame_pointer(*weight_frames, f, rows, cols, &scratch->weights);
      // Integer weights are scaled in the scratch copy, so that the caller's array is not changed.
      // A frame that frame_pointer returned in place is copied first; one already in scratch is
      // not copied again. For uint8 weights weights_largest is 255, and a weight of 51 becomes
      // 0.2.
      if (weights_largest > 0) {
        if (view->weights != scratch->weights.data()) scratch->weights.assign(view->weights, view->weights + pixels);
        weights_from_integers(scratch->weights.data(), pixels, weights_largest);
        view->weights = scratch->weights.data();
      }
    }
    if (coherence_frames) view->coherence = frame_pointer(*coherence_frames, f, rows, cols, &scratch->coherence);
    // Each frame owns its own block of out, so workers on different frames do not write to the
    // same pixels. At 480 x 640, frame 2 begins at element 614400.
    view->out = out.data() + f * pixels;
    if (labels) view->labels = labels->data() + f * pixels;
    return engine_status();
  };
  const frame_names names{"wrapped", "weights", frames > 1, "coherence", {}};

  engine_status status;
  stack_report total;
  const backend_ops* ops = nullptr;
  std::atomic<bool> cancel{false};
  tile_request request;
  request.max_memory = max_memory, request.down = tiles_down, request.across = tiles_across;
  request.overlap = tile_overlap;
  // Without a request for tiles, a memory limit or an estimate, planning is skipped and plan keeps
  // its default grid.
  const bool plan_asked = max_memory > 0 || tiles_down > 0 || estimate;
  tile_plan plan;
  tile_join_report joined;
  const auto run = [&] {
    // From here the code runs without the GIL and must not create or release Python objects. Each
    // step goes ahead only if status is still good, and ops may still be null when the choice of
    // back end has failed.
    status = choose_backend(choice, &ops, load_beside_module);
    // The limit holds for this worker thread's work alone: calls on other
    // threads keep their own.
    if (status.ok() && threads > 0 && ops->host_threads) ops->host_threads(threads);
    if (status.ok() && plan_asked) {
      // The arrays as they lie, and each frame's float32 copy where the
      // tiles read one.
      map_extras extras;
      extras.invalid = mask.has_value(), extras.weights = weights.has_value();
      extras.coherence = coherence.has_value(), extras.labels = labels.has_value();
      // The bytes the call's own arrays take, which the plan counts beside what the tiles need.
      // For one 1000 x 1000 float64 frame that is 8 MB for wrapped and 4 MB for out, plus 4 MB for
      // the float32 copy added below.
      size_t resident = wrapped.nbytes() + out.nbytes() + (mask ? mask->nbytes() : 0) +
                        (weights ? weights->nbytes() : 0) + (coherence ? coherence->nbytes() : 0) +
                        (labels ? labels->nbytes() : 0);
      if (wrapped_frames.is_double || wrapped_frames.is_complex) resident += sizeof(float) * pixels;
      const int host = ops->host_threads ? std::max(1, ops->host_threads(0)) : 1;
      status = plan_tiles(rows, cols, settings, request, resident, extras, ops->ls_unwrap != nullptr, host, &plan);
    }
    // An estimate ends here, before any frame is read or out is written.
    if (!status.ok() || estimate) return;
    // A grid that is not tiled takes the ordinary path, so a generous memory limit leads to the
    // same whole-frame run as no limit.
    if (!plan.grid.tiled()) {
      status = unwrap_frames(*ops, rows, cols, settings, frames, stack_workers(*ops, frames), names, count, source,
                             &total, &cancel);
      return;
    }
    status = unwrap_frames_in_tiles(*ops, settings, plan, names, frames, count, source, &total, &joined, &cancel);
  };
  // run writes its results into this function's locals. They may be read once this returns, since
  // the worker has ended by then.
  const bool interrupted = run_watching_signals(run, &cancel);
  // Tested before status, because a cancelled run may also come back as a failure, and the
  // handler's own exception is the one Python should see.
  if (interrupted) throw nb::python_error();  // KeyboardInterrupt, or what the signal's handler raised
  raise_if_failed(status, ops);

  nb::dict info;
  if (plan_asked) {
    info["tiles"] = nb::make_tuple(plan.grid.down, plan.grid.across);
    info["tile_shape"] = nb::make_tuple(plan.grid.tile_rows, plan.grid.tile_cols);
    info["tile_overlap"] = plan.grid.overlap;
    info["tiles_side_by_side"] = plan.workers;
    info["memory_bytes"] = plan.total();
    info["plan"] = describe_tiles(plan) + "; about " + megabytes(plan.total()) + " needed";
    // The keys about the run itself are left out of an estimate, as nothing ran. ops is set here:
    // a failed choice of back end has already thrown.
    if (estimate) {
      info["device"] = ops->description;
      return info;
    }
    // The share of votes that disagreed with the join: 3 dissenting out of 200 gives 0.015. The
    // cast keeps the division from being done in integers, and a join without votes reports 0.
    if (plan.grid.tiled()) info["join_dissent"] = joined.votes ? static_cast<double>(joined.dissent) / joined.votes : 0.0;
  }
  info["method"] = method_name(settings.method);
  // method repeats what was asked for, while path says what ran. The two differ only for
  // automatic, where the path is made from the run's report.
  info["path"] = settings.method == unwrap_method::automatic ? paths_taken(total, frames)
                                                              : std::string(method_name(settings.method));
  info["frames"] = frames;
  info["rows"] = rows;
  info["cols"] = cols;
  info["refinements"] = total.unwrap.refinements;
  info["cg_iterations"] = total.unwrap.cg_iterations;
  info["invalid_pixels"] = total.invalid_pixels;
  // The key is missing when residues were not counted, so that a caller can tell "not counted"
  // from a count of 0.
  if (total.residues_counted) info["residues"] = total.residues;
  info["decorrelated_pixels"] = total.decorrelated_pixels;
  info["noise_frames"] = total.noise_frames;
  info["transform"] = transform_name(settings.transform);
  info["device"] = ops->description;
  info["ms"] = total.unwrap.ms;
  info["call_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - called).count();
  return info;
}

using volume_array = nb::ndarray<nb::numpy, nb::ro, float, nb::ndim<3>, nb::c_contig>;
using volume_mask = nb::ndarray<nb::numpy, nb::ro, bool, nb::ndim<3>, nb::c_contig>;

// Follows the same stages as unwrap_stack with less to prepare: the array types demand C order and
// float32, so the engine reads the arrays in place without scratch, and no back end is chosen.
nb::dict unwrap_volume_array(const volume_array& wrapped, std::optional<volume_mask> mask,
                             std::optional<volume_array> weights, out_array out, const std::string& method,
                             bool wrap_z, bool wrap_y, bool wrap_x, int threads) {
  unwrap_method chosen;
  // This is the same lookup as for maps, so a method name known there passes here and goes on to
  // unwrap_volume.
  if (!method_from_name(method.c_str(), &chosen))
    throw nb::value_error(("method takes auto, ls or quality for a volume, not '" + method + "'").c_str());
  volume_shape shape;
  shape.depth = static_cast<int>(wrapped.shape(0));
  shape.rows = static_cast<int>(wrapped.shape(1));
  shape.cols = static_cast<int>(wrapped.shape(2));
  shape.wraps = {wrap_z, wrap_y, wrap_x};
  const auto called = std::chrono::steady_clock::now();
  engine_status status;
  volume_report report;
  std::atomic<bool> cancel{false};
  // Zero or less asks for all hardware threads. hardware_concurrency may return 0 when the count
  // is unknown, hence the floor of 1.
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto run = [&] {
    // unwrap_volume has no parameter for the flag, unlike unwrap_frames, so the flag is put in
    // force by this scope, opened inside the work and lasting until it ends.
    const cancel_scope stop_when(&cancel);
    status = unwrap_volume("wrapped", wrapped.data(), mask ? reinterpret_cast<const unsigned char*>(mask->data()) : nullptr,
                           weights ? weights->data() : nullptr, shape, chosen, threads, out.data(), &report);
  };
  if (run_watching_signals(run, &cancel)) throw nb::python_error();
  // No table of back-end functions is at hand here, so a device failure is reported by its message
  // alone.
  raise_if_failed(status, nullptr);
  nb::dict info;
  info["method"] = method_name(chosen);
  info["path"] = method_name(report.path);
  if (chosen == unwrap_method::automatic) info["residues"] = report.residues;
  info["invalid_pixels"] = report.invalid;
  info["cg_iterations"] = report.cg_iterations;
  info["device"] = "cpu";
  info["ms"] = report.ms;
  info["call_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - called).count();
  return info;
}

using map_array = nb::ndarray<nb::numpy, float, nb::ndim<2>, nb::c_contig>;
using read_map_array = nb::ndarray<nb::numpy, nb::ro, float, nb::ndim<2>, nb::c_contig>;

// make_tile_grid explains a refusal in words and returns an empty string on success. Both
// tile_grid and TileAssembly come through here, so equal arguments give both the same grid and the
// same errors.
tile_grid grid_of(int rows, int cols, int down, int across, int overlap) {
  tile_grid grid;
  const std::string why = make_tile_grid(rows, cols, down, across, overlap, &grid);
  if (!why.empty()) throw nb::value_error(("tiles: " + why).c_str());
  return grid;
}

// Lets Python cut the tiles itself. All tiles share one shape, so the starts are enough: the tile
// in row i and column j of the grid begins at pixel (row_start[i], col_start[j]).
nb::dict tile_grid_dict(int rows, int cols, int down, int across, int overlap) {
  const tile_grid g = grid_of(rows, cols, down, across, overlap);
  nb::dict d;
  d["tile_shape"] = nb::make_tuple(g.tile_rows, g.tile_cols);
  nb::list row_start, col_start;
  for (int v : g.row_start) row_start.append(v);
  for (int v : g.col_start) col_start.append(v);
  d["row_start"] = row_start, d["col_start"] = col_start;
  return d;
}

// The map made of tiles unwrapped elsewhere (by Dask workers), added as
// they come and joined by their overlaps' votes, as the engine's own tiled
// runs are.
class python_tile_assembly {
 public:
  python_tile_assembly(int rows, int cols, int down, int across, int overlap, map_array out)
      : grid_(grid_of(rows, cols, down, across, overlap)), out_(out) {
    // Checked before the assembly is built, which gets a bare pointer to out and no shape.
    if (out.shape(0) != static_cast<size_t>(rows) || out.shape(1) != static_cast<size_t>(cols))
      throw nb::value_error("out: not the map's shape");
    assembly_ = std::make_unique<tile_assembly>(grid_, out_.data());
  }
  void add(int t, const read_map_array& tile) {
    // Tiles are numbered from 0 to count() - 1. The index and the shape are both checked here,
    // since add below receives only a pointer.
    if (t < 0 || t >= grid_.count()) throw nb::value_error("tile: no such tile");
    if (tile.shape(0) != static_cast<size_t>(grid_.tile_rows) || tile.shape(1) != static_cast<size_t>(grid_.tile_cols))
      throw nb::value_error("tile: not the grid's tile shape");
    nb::gil_scoped_release unlocked;
    assembly_->add(t, tile.data());
  }
  nb::dict finish(const read_map_array& wrapped) {
    if (wrapped.shape(0) != static_cast<size_t>(grid_.rows) || wrapped.shape(1) != static_cast<size_t>(grid_.cols))
      throw nb::value_error("wrapped: not the map's shape");
    // The report is filled without the GIL; the inner block ends before the dict is made, so the
    // GIL is back by then.
    tile_join_report report;
    {
      nb::gil_scoped_release unlocked;
      assembly_->finish(wrapped.data(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())), &report);
    }
    nb::dict d;
    d["links"] = report.links, d["votes"] = report.votes, d["dissent"] = report.dissent;
    d["empty_tiles"] = assembly_->empty_tiles();
    return d;
  }

 private:
  tile_grid grid_;
  // Holds a reference to the caller's array, so its memory stays while assembly_ points into it.
  // assembly_ is declared after it and is therefore destroyed first.
  map_array out_;
  std::unique_ptr<tile_assembly> assembly_;
};

}  // namespace

NB_MODULE(_core, m) {
  m.doc() = "The unwrap engine; use phaseunroll.unwrap.";
  // Names are paired with the C++ parameters by position, so a new parameter must go into the same
  // place in both lists. None has a default: the Python side passes every argument, and .none()
  // marks those that may be None and arrive as an empty optional.
  m.def("unwrap_stack", &unwrap_stack, nb::arg("wrapped"), nb::arg("mask").none(), nb::arg("weights").none(),
        nb::arg("out"), nb::arg("method"), nb::arg("refine"), nb::arg("device"), nb::arg("transform"),
        nb::arg("count_residues"), nb::arg("weights_largest"), nb::arg("coherence").none(), nb::arg("looks"),
        nb::arg("labels").none(), nb::arg("smallest_component"), nb::arg("least_component_coherence"),
        nb::arg("threads"), nb::arg("max_memory"), nb::arg("tiles_down"), nb::arg("tiles_across"),
        nb::arg("tile_overlap"), nb::arg("estimate"),
        "Unwraps the frames of a (frames, rows, cols) float32 or float64 array of any strides into out, a\n"
        "C-ordered float32 array of the same shape. mask (bool) and weights (float32 or float64, in [0, 1])\n"
        "have one frame or as many as wrapped; weights read from integers come with weights_largest, their\n"
        "type's largest value (else 0), by which the engine divides them. Returns what the run did. Releases the GIL while it works.");
  m.def("tile_grid", &tile_grid_dict, nb::arg("rows"), nb::arg("cols"), nb::arg("down"), nb::arg("across"),
        nb::arg("overlap"),
        "The tiles a map is cut into: their shape and the first row and column of each row and column of them.");
  nb::class_<python_tile_assembly>(m, "TileAssembly",
                                   "A map made of tiles unwrapped elsewhere, joined by their overlaps' votes.")
      .def(nb::init<int, int, int, int, int, map_array>(), nb::arg("rows"), nb::arg("cols"), nb::arg("down"),
           nb::arg("across"), nb::arg("overlap"), nb::arg("out"))
      .def("add", &python_tile_assembly::add, nb::arg("t"), nb::arg("tile"),
           "Takes tile t's float32 result, NaN where invalid.")
      .def("finish", &python_tile_assembly::finish, nb::arg("wrapped"),
           "Joins the tiles and moves each core by its turns; returns the join's counts.");
  m.def("unwrap_volume", &unwrap_volume_array, nb::arg("wrapped"), nb::arg("mask").none(), nb::arg("weights").none(),
        nb::arg("out"), nb::arg("method"), nb::arg("wrap_z"), nb::arg("wrap_y"), nb::arg("wrap_x"), nb::arg("threads"),
        "Unwraps one (depth, rows, cols) C-ordered float32 volume jointly into out, on the CPU, each axis\n"
        "periodic where its wrap_ flag says. mask (bool) and weights (float32, for ls) are shaped like it.\n"
        "Returns what the run did. Releases the GIL while it works.");
}
