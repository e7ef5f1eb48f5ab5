// unwrap: unwraps a 2-D wrapped phase map of any size, or a stack of them,
// read from and written to common file formats, on the CPU or a CUDA GPU.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/progress_line.h"
#include "cli/signal_cleanup.h"
#include "cli/unwrap_options.h"
#include "io/file_mapping.h"
#include "io/npy_format.h"
#include "io/output_file.h"
#include "io/phase_formats.h"
#include "io/png_preview.h"
#include "io/standard_streams.h"
#include "solve/methods/frame_stack.h"
#include "solve/methods/pixel_inputs.h"
#include "solve/methods/unwrap_volume.h"

namespace {

// Scripts that call the tool see these values, so changing one changes its interface.
const int kExitOk = 0;
const int kExitBadInput = 2;
const int kExitNotWritten = 3;
const int kExitNoMemoryOrDevice = 4;

// Kinds without a case of their own, unsupported among them, count as bad input. So --device cuda
// on a machine without a CUDA driver ends with 2, while a device that fails during the work ends
// with 4.
int exit_code_for(failure_kind kind) {
  switch (kind) {
    case failure_kind::none: return kExitOk;
    case failure_kind::not_written: return kExitNotWritten;
    case failure_kind::out_of_memory:
    case failure_kind::device: return kExitNoMemoryOrDevice;
    default: return kExitBadInput;
  }
}

// Prints the message and returns the exit code without ending the process, so that a caller can
// write return fail(status) and its local objects are still destroyed in order.
int fail(const engine_status& status) {
  std::cerr << "unwrap: " << status.message << std::endl;
  return exit_code_for(status.kind);
}

int fail(failure_kind kind, const std::string& message) {
  std::cerr << "unwrap: " << message << std::endl;
  return exit_code_for(kind);
}

// Whether a mask or weights file fits a map: one frame for every frame of
// the input, or as many frames as it has.
engine_status check_companion_shape(const std::string& path, const char* what, const float_image& input,
                                    const float_image& image) {
  // For an input of 5 frames, a file of 1 frame or of 5 passes and one of 3 is refused. Rows and
  // columns must match exactly; nothing is cropped or resized.
  if (image.rows != input.rows || image.cols != input.cols || (image.frames != 1 && image.frames != input.frames)) {
    const auto shape = [](const float_image& m) {
      // The frame count is shown for stacks only, so a message can read 5x512x512 against 512x512.
      return (m.stack ? std::to_string(m.frames) + "x" : std::string()) + std::to_string(m.rows) + "x" +
             std::to_string(m.cols);
    };
    return PHASE_FAILURE(failure_kind::bad_input,
                         path + ": the " + what + " is " + shape(image) + ", the input " + shape(input));
  }
  return {};
}

// Loads a mask or weights file for a map (check_companion_shape); a
// headerless file takes the input's shape.
engine_status load_companion(const std::string& path, const char* what, const float_image& input,
                             raw_order order, float_image* image) {
  // A headerless file cannot tell its shape, so it is read with the input's. For the other formats
  // 0 means that no shape was given, which leaves a mismatch to check_companion_shape, whose
  // message names both shapes and the file's role.
  const bool raw = format_for_path(path) == phase_format::raw;
  PHASE_TRY(load_phase_map(path, raw ? input.rows : 0, raw ? input.cols : 0, order, image));
  if (image->complex_phase)
    return PHASE_FAILURE(failure_kind::bad_input,
                         path + ": the " + what + " holds complex values; it needs real ones (the phase may be complex)");
  return check_companion_shape(path, what, input, *image);
}

// A stack of frames cannot go into a headerless file, which holds one map.
engine_status check_room_for_frames(const std::string& output, int64_t frames) {
  // A stack of a single frame passes, since it holds no more than one map.
  if (frames > 1 && format_for_path(output) == phase_format::raw)
    return PHASE_FAILURE(failure_kind::bad_input, output + ": a stack of " + std::to_string(frames) +
                                                      " frames needs a .npy or .tif output; a headerless file holds "
                                                      "one map");
  return {};
}

// An empty result of the input's shape, in its place on the ground; its
// data left empty without with_data.
float_image result_for(const float_image& input, bool with_data = true) {
  float_image result;
  result.rows = input.rows;
  result.cols = input.cols;
  result.frames = input.frames;
  result.stack = input.stack;
  result.geo = input.geo;  // a georeferenced input's outputs keep its place on the ground
  if (with_data) result.data.resize(input.frame_size() * static_cast<size_t>(input.frames));
  return result;
}

// Whether any of n values is NaN or infinite; read in blocks, each followed
// by block_done, so that a mapped map's pages can go as they are read.
bool any_not_finite(const float* values, size_t n, const std::function<void()>& block_done) {
  const size_t block = size_t{1} << 22;
  for (size_t first = 0; first < n; first += block) {
    const float* end = values + std::min(n, first + block);
    const bool found = std::any_of(values + first, end, [](float v) { return !std::isfinite(v); });
    block_done();
    if (found) return true;
  }
  return false;
}

// An output may not be an input (compared as files: links and other
// spellings of a path count), nor the other output; an existing one is
// replaced only with --overwrite.
engine_status check_outputs(const unwrap_options& options) {
  // The main output is always checked; the other two only when they were asked for.
  std::vector<const std::string*> outputs{&options.output};
  if (!options.preview.empty()) outputs.push_back(&options.preview);
  if (!options.conncomp.empty()) outputs.push_back(&options.conncomp);
  for (const std::string* out : outputs) {
    if (is_standard_stream(*out)) continue;  // a pipe is neither a file nor in place
    std::error_code ec;
    // symlink_status looks at a link itself and does not follow it, so a link whose target is gone
    // still counts as an existing output. A path where nothing exists has nothing to compare and
    // is skipped.
    const auto status = std::filesystem::symlink_status(*out, ec);
    if (ec || !std::filesystem::exists(status)) continue;
    for (const std::string* in :
         {&options.input, &options.mask, &options.weights, &options.coherence, &options.output, &options.preview}) {
      // The pointers are compared so that an output is not matched with itself. This loop runs
      // before the --overwrite test, so writing over an input is refused even when --overwrite is
      // given.
      if (in->empty() || in == out) continue;
      if (std::filesystem::equivalent(*out, *in, ec) && !ec) {
        const char* what = in == &options.input       ? "the input"
                           : in == &options.mask      ? "the mask"
                           : in == &options.weights   ? "the weights file"
                           : in == &options.coherence ? "the coherence map"
                           : in == &options.preview   ? "the preview"
                                                      : "the output";
        return PHASE_FAILURE(failure_kind::bad_input,
                             *out + ": is " + what + " " + *in + "; write the result to another file");
      }
    }
    if (std::filesystem::is_directory(*out, ec))
      return PHASE_FAILURE(failure_kind::bad_input, *out + ": is a folder, not a file");
    if (!options.overwrite)
      return PHASE_FAILURE(failure_kind::bad_input, *out + ": exists; give --overwrite to replace it");
  }
  // The loop above compares only outputs that exist. Two outputs still to be created have no files
  // to compare, so their spellings are used: ./a.npy and b/../a.npy both normalise to a.npy.
  const auto same = [](const std::string& a, const std::string& b) {
    return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
  };
  if (!options.preview.empty() && same(options.output, options.preview))
    return PHASE_FAILURE(failure_kind::bad_input, options.preview + ": is the output as well as the preview");
  if (!options.conncomp.empty() && (same(options.conncomp, options.output) ||
                                    (!options.preview.empty() && same(options.conncomp, options.preview))))
    return PHASE_FAILURE(failure_kind::bad_input,
                         options.conncomp + ": is another output as well as the connected components");
  return {};
}

// A large map's result written a window at a time through a mapping of a
// file: of the output's own temporary file where that is a .npy (its
// header written first; the file is finished once the mapping is closed),
// else of a scratch file, from which the output is written at the end.
struct mapped_result {
  std::unique_ptr<output_file> file;
  bool is_output = false;  // file is the output's temporary file, not a scratch one
  file_mapping pages;
  float* frame(size_t f, size_t pixels) { return static_cast<float*>(pages.data()) + f * pixels; }
};

// Writes the result, the preview and the connected components into
// temporary files, added to *files; nothing is in place yet. Where mapped
// holds the result (result's data then empty), the output is its file,
// finished, or is written from it.
engine_status stage_outputs(const unwrap_options& options, const float_image& result, const label_image& labels,
                            std::vector<std::unique_ptr<output_file>>* files, mapped_result* mapped = nullptr) {
  const bool in_file = mapped && mapped->file;
  const float* const values = in_file ? mapped->frame(0, 0) : result.data.data();
  if (!in_file || !mapped->is_output) {
    files->push_back(std::make_unique<output_file>(options.output));
    PHASE_TRY(write_phase_map(*files->back(), result, options.order, values));
  }
  if (!options.preview.empty()) {
    files->push_back(std::make_unique<output_file>(options.preview));
    PHASE_TRY(write_preview_png(*files->back(), values, result.rows, result.cols));
  }
  if (in_file) {
    PHASE_TRY(mapped->pages.close());
    if (mapped->is_output) {
      PHASE_TRY(mapped->file->finish());
      files->push_back(std::move(mapped->file));
    }
  }
  if (!options.conncomp.empty()) {
    files->push_back(std::make_unique<output_file>(options.conncomp));
    PHASE_TRY(write_label_map(*files->back(), labels, options.order, result.geo));
  }
  return {};
}

// Puts staged files in place: all of them or, on any failure, none.
engine_status place_outputs(const std::vector<std::unique_ptr<output_file>>& files, bool overwrite) {
  for (size_t k = 0; k < files.size(); ++k) {
    const engine_status placed = files[k]->place(overwrite);
    if (placed.ok()) continue;
    // A failure at k = 2 withdraws files 0 and 1, which earlier passes had put in place.
    for (size_t j = 0; j < k; ++j) files[j]->withdraw();
    return placed;
  }
  return {};
}

engine_status write_outputs(const unwrap_options& options, const float_image& result, const label_image& labels,
                            mapped_result* mapped = nullptr) {
  std::vector<std::unique_ptr<output_file>> files;
  PHASE_TRY(stage_outputs(options, result, labels, &files, mapped));
  return place_outputs(files, options.overwrite);
}

// The summary's words for the method: "auto (ls, 12 residues)"; a stack may
// take several paths.
std::string method_summary(const unwrap_options& options, const stack_report& total, int64_t frames) {
  // The extra parts are gathered in said, joined by commas. When there are none, the method's name
  // comes back alone, without empty brackets.
  const unwrap_method asked = options.settings.method;
  std::string method = method_name(asked);
  std::string said;
  if (asked == unwrap_method::automatic) said = paths_taken(total, frames);
  // residues_counted decides, not the number: a count of 0 is still shown when residues were
  // counted, and nothing is shown when they were not.
  if (total.residues_counted) said += (said.empty() ? "" : ", ") + std::to_string(total.residues) + " residues";
  if (total.decorrelated_pixels > 0)
    said += (said.empty() ? "" : ", ") + std::to_string(total.decorrelated_pixels) + " decorrelated pixels filled";
  return said.empty() ? method : method + " (" + said + ")";
}

// Tiles side by side each allocate and free their work's buffers in turn.
// glibc raises its mmap threshold as large blocks are freed, so that later
// ones come from each thread's heap, which keeps what it held: 8192 x 8192
// in 9 x 10 tiles, 15 side by side, peaked at 2.55 GB where the memory
// model says 2.11 GB. With the threshold held at 1 MiB every large block is
// mapped and returned as it is freed, and the same run peaked at 1.73 GB
// in the same time.
void keep_large_blocks_apart() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

// Whether the call asks for a plan of its memory or tiles.
bool tiles_asked(const unwrap_options& options) {
  return options.tiles.max_memory > 0 || options.tiles.down > 0 || options.dry_run;
}

// The failure of a frame stack's unwrap, in the tool's words.
int fail_unwrap(const engine_status& status, const backend_ops& backend) {
  // The two kinds that end with exit code 4 get words of their own, and a device failure also
  // names the back end. Other failures are printed with the message they came with.
  if (status.kind == failure_kind::out_of_memory)
    return fail(failure_kind::out_of_memory, "out of memory: " + status.message);
  if (status.kind == failure_kind::device)
    return fail(failure_kind::device, std::string("device failure on the ") + backend.description + ": " +
                                          describe(status));
  return fail(status);
}

// unwrap INPUT... -o DIR: every input written to DIR under its own name.
// The inputs of one shape are unwrapped as one stack of all their frames,
// with one plan and one set of buffers, frames side by side; a run leaves
// every output or none.
int run_batch(const unwrap_options& options) {
  const auto refuse = [](const std::string& message) { return fail(failure_kind::bad_input, message); };
  if (!options.coherence.empty() || !options.conncomp.empty() || !options.preview.empty())
    return refuse("-o takes no --coherence, --conncomp or --preview: they belong to one input");
  if (options.volume || options.wraps[0] || options.wraps[1] || options.wraps[2])
    return refuse("-o takes no --volume or --wrap-around; unwrap each volume in a call of its own");
  if (tiles_asked(options))
    return refuse("-o takes no --max-memory, --tiles or --dry-run; give each large map a call of its own");
  std::error_code ec;
  if (!std::filesystem::is_directory(options.output_dir, ec))
    return refuse(options.output_dir + ": is not a folder");
  // Each input's own options: its output in the folder, under its name.
  std::vector<unwrap_options> runs;
  for (const std::string& input : options.inputs) {
    unwrap_options one = options;
    one.input = input;
    one.output = (std::filesystem::path(options.output_dir) / std::filesystem::path(input).filename()).string();
    for (const unwrap_options& before : runs)
      if (before.output == one.output)
        return refuse(before.input + " and " + input + " would both be written to " + one.output);
    for (const std::string* path : {&one.input, &one.mask, &one.weights}) {
      const engine_status format = path->empty() ? engine_status() : check_phase_format(*path);
      if (!format.ok()) return fail(format);
    }
    engine_status status = check_output_format(one.output);
    if (status.ok()) status = check_outputs(one);
    if (!status.ok()) return fail(status);
    runs.push_back(one);
  }
  const backend_ops* backend = nullptr;
  engine_status status = choose_backend(options.device, &backend);
  if (!status.ok()) return fail(status);
  if (options.threads > 0 && backend->host_threads) backend->host_threads(options.threads);

  std::vector<float_image> inputs(runs.size()), results(runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    status = load_phase_map(runs[k].input, options.rows, options.cols, options.order, &inputs[k], options.band);
    if (status.ok()) status = check_room_for_frames(runs[k].output, inputs[k].frames);
    if (!status.ok()) return fail(status);
    results[k] = result_for(inputs[k]);
  }
  // A mask or weights file of one frame serves every frame of every input.
  float_image mask, weights;
  for (const auto& [path, what, image] : {std::make_tuple(&options.mask, "mask", &mask),
                                          std::make_tuple(&options.weights, "weights file", &weights)}) {
    if (path->empty()) continue;
    // Read once, as one frame of the first input's shape; then fitted to each.
    float_image one_frame;
    one_frame.rows = inputs[0].rows, one_frame.cols = inputs[0].cols, one_frame.stack = inputs[0].stack;
    status = load_companion(*path, what, one_frame, options.order, image);
    for (size_t k = 0; status.ok() && k < inputs.size(); ++k) {
      if (k > 0) status = check_companion_shape(*path, what, inputs[k], *image);
      if (status.ok() && (image->rows != inputs[k].rows || image->cols != inputs[k].cols || image->frames != 1))
        status = PHASE_FAILURE(failure_kind::bad_input, *path + ": the " + what + " is " +
                                                            std::to_string(image->rows) + "x" +
                                                            std::to_string(image->cols) + ", " + runs[k].input +
                                                            " " + std::to_string(inputs[k].rows) + "x" +
                                                            std::to_string(inputs[k].cols) +
                                                            "; with -o, it is one map for every input");
    }
    if (!status.ok()) return fail(status);
  }
  if (weights.integer_max > 0) weights_from_integers(weights.data.data(), weights.data.size(), weights.integer_max);
  std::vector<unsigned char> mask_bytes(mask.data.size());
  for (size_t i = 0; i < mask_bytes.size(); ++i) mask_bytes[i] = mask.data[i] != 0.0f;

  // The inputs by shape, each shape one stack of all its inputs' frames.
  stack_report total;
  int64_t frames = 0;
  std::vector<unsigned char> done(runs.size(), 0);
  for (size_t first = 0; first < runs.size(); ++first) {
    if (done[first]) continue;
    const int rows = inputs[first].rows, cols = inputs[first].cols;
    struct frame_of {
      size_t input;
      int frame;
    };
    std::vector<frame_of> order;
    frame_names names{options.inputs[first], options.weights, true, "", {}};
    for (size_t k = first; k < runs.size(); ++k) {
      if (done[k] || inputs[k].rows != rows || inputs[k].cols != cols) continue;
      done[k] = 1;
      for (int f = 0; f < static_cast<int>(inputs[k].frames); ++f) {
        order.push_back({k, f});
        names.frame_inputs.push_back(inputs[k].stack ? runs[k].input + " frame " + std::to_string(f) : runs[k].input);
      }
    }
    const frame_source source = [&](int64_t g, frame_scratch*, frame_view* view) {
      const frame_of at = order[static_cast<size_t>(g)];
      view->wrapped = inputs[at.input].frame(at.frame);
      if (!mask_bytes.empty()) view->mask = mask_bytes.data();
      if (!weights.data.empty()) view->weights = weights.data.data();
      view->out = results[at.input].frame(at.frame);
      return engine_status();
    };
    const int64_t count = static_cast<int64_t>(order.size());
    stack_report part;
    status = unwrap_frames(*backend, rows, cols, options.settings, count, stack_workers(*backend, count), names, false,
                           source, &part);
    if (!status.ok()) return fail_unwrap(status, *backend);
    frames += count;
    total.unwrap.ms += part.unwrap.ms, total.unwrap.refinements += part.unwrap.refinements;
    total.unwrap.cg_iterations += part.unwrap.cg_iterations;
    total.invalid_pixels += part.invalid_pixels, total.residues += part.residues;
    total.residues_counted = total.residues_counted || part.residues_counted;
    total.flow_frames += part.flow_frames, total.reweighted_frames += part.reweighted_frames;
    total.decorrelated_pixels += part.decorrelated_pixels, total.noise_frames += part.noise_frames;
  }

  std::vector<std::unique_ptr<output_file>> files;
  for (size_t k = 0; k < runs.size() && status.ok(); ++k) status = stage_outputs(runs[k], results[k], label_image(), &files);
  if (status.ok()) status = place_outputs(files, options.overwrite);
  if (!status.ok()) return fail(status);
  if (total.noise_frames > 0)
    std::cerr << "unwrap: warning: " << total.noise_frames << " of the " << frames
              << " frames: the phase is noise all over (no coherent ground); the result is a guess\n";
  if (!options.quiet) {
    char line[512];
    snprintf(line, sizeof line,
             "unwrap: %zu files, %lld frames, into %s, method %s, %d refinement%s, %d CG iterations, transform %s, "
             "back end %s, %zu invalid pixel%s, %.3f ms",
             runs.size(), static_cast<long long>(frames), options.output_dir.c_str(),
             method_summary(options, total, frames).c_str(), total.unwrap.refinements,
             total.unwrap.refinements == 1 ? "" : "s", total.unwrap.cg_iterations,
             transform_name(options.settings.transform), backend->description, total.invalid_pixels,
             total.invalid_pixels == 1 ? "" : "s", total.unwrap.ms);
    std::cerr << line << std::endl;
  }
  return kExitOk;
}

// A slice (or frame) of a companion file for every slice of the input, or
// one for all of them: the part for unit u of `units`, each `size` long.
template <class T>
const T* unit_part(const std::vector<T>& data, int frames, int units, int u, size_t size, std::vector<T>* spread) {
  // Null stands for a file that was not given.
  if (data.empty()) return nullptr;
  // For a volume of 3 slices of 2 x 2, size is 12 and a mask of one slice has 4 values; voxel 5
  // takes value 5 % 4 = 1. The copy lives in *spread, so the caller must keep that vector alive
  // and unchanged while the pointer is in use.
  if (frames == 1 && units == 1 && data.size() != size) {
    // One slice for every slice of a volume.
    spread->resize(size);
    for (size_t i = 0; i < size; ++i) (*spread)[i] = data[i % data.size()];
    return spread->data();
  }
  // A single frame serves each unit from offset 0. Otherwise unit u starts at u * size; a volume
  // with a slice for each of its own is unit 0 and uses the data as it is.
  return data.data() + (frames == 1 ? 0 : static_cast<size_t>(u) * size);
}

// --volume and --wrap-around: each volume, or each map with its wrapped
// axes, unwrapped as one on the CPU, then written as the frames are.
int run_jointly(const unwrap_options& options, const float_image& wrapped, const std::vector<unsigned char>& mask,
                int mask_frames, const float_image& weights, float_image* result) {
  // Takes no back end, unlike the path through unwrap_frames: unwrap_volume gets a thread count
  // instead. The options that only the path frame by frame can serve are refused first, so that
  // they are not silently ignored.
  const auto refuse = [](const std::string& message) { return fail(failure_kind::bad_input, message); };
  if (!options.coherence.empty() || !options.conncomp.empty())
    return refuse("--coherence and --conncomp are for maps unwrapped frame by frame, not with --volume or "
                  "--wrap-around");
  if (options.settings.refine != 0) return refuse("--refine is for maps unwrapped frame by frame");
  // auto is accepted and still means the CPU here, whatever back end run chose; only an explicit
  // cuda is refused.
  if (options.device == device_choice::cuda) return refuse("--volume and --wrap-around run on the CPU");
  if (options.volume && !wrapped.stack)
    return refuse(options.input + ": --volume needs a 3-D input (z, y, x); this is one map");
  // The wraps are in the order z, y, x, so index 0 is the axis between slices, which a single map
  // does not have.
  if (!options.volume && options.wraps[0]) return refuse("--wrap-around z needs --volume; a map has axes y and x");
  volume_shape shape;
  // Five frames with --volume make one unit of depth 5; without it they make five units of depth
  // 1, each unwrapped by itself. size is the number of values in one unit, so units * size covers
  // the whole input in both cases.
  shape.depth = options.volume ? static_cast<int>(wrapped.frames) : 1;
  shape.rows = wrapped.rows, shape.cols = wrapped.cols;
  shape.wraps = options.wraps;
  const int units = options.volume ? 1 : static_cast<int>(wrapped.frames);
  const size_t size = shape.voxels();
  // hardware_concurrency may return 0 when the number is not known, so at least one thread is
  // asked for.
  const unsigned threads =
      options.threads > 0 ? static_cast<unsigned>(options.threads) : std::max(1u, std::thread::hardware_concurrency());
  volume_report total, report;
  std::vector<unsigned char> mask_spread;
  std::vector<float> weights_spread;
  for (int u = 0; u < units; ++u) {
    // Unit u reads and writes the range that starts at u * size: for maps of 100 x 200, unit 2
    // starts at value 40000. The units run one after another, which is why the two spread vectors
    // and report can be used again for each.
    const engine_status status = unwrap_volume(
        wrapped.stack && !options.volume ? options.input + " frame " + std::to_string(u) : options.input,
        wrapped.data.data() + static_cast<size_t>(u) * size, unit_part(mask, mask_frames, units, u, size, &mask_spread),
        unit_part(weights.data, weights.frames, units, u, size, &weights_spread), shape, options.settings.method,
        static_cast<int>(threads), result->data.data() + static_cast<size_t>(u) * size, &report);
    if (status.kind == failure_kind::out_of_memory)
      return fail(failure_kind::out_of_memory, "out of memory: " + status.message);
    if (!status.ok()) return fail(status);
    total.path = report.path, total.residues += report.residues, total.invalid += report.invalid;
    total.cg_iterations += report.cg_iterations, total.ms += report.ms;
  }
  // Reached only when the last unit has succeeded, so a failure midway writes nothing. The labels
  // are empty, as --conncomp was refused above.
  const engine_status written = write_outputs(options, *result, label_image());
  if (!written.ok()) return fail(written);
  if (!options.quiet) {
    std::string method = method_name(options.settings.method);
    if (options.settings.method == unwrap_method::automatic)
      method += std::string(" (") + method_name(total.path) + ", " + std::to_string(total.residues) + " residues)";
    std::string axes;
    // Indexing the string literal gives the axis letter: wraps on y and x make "y,x".
    for (int a = 0; a < 3; ++a)
      if (options.wraps[a]) axes += std::string(axes.empty() ? "" : ",") + "zyx"[a];
    // The text runs on into the rows and columns of the format below, which is why it ends in " x
    // " or "of ": a volume reads "volume 40 x 512 x 512", a stack "5 frames of 512 x 512".
    const std::string what = options.volume ? "volume " + std::to_string(shape.depth) + " x "
                             : wrapped.stack ? std::to_string(units) + " frames of "
                                             : std::string();
    char line[512];
    snprintf(line, sizeof line,
             "unwrap: %s%d x %d, method %s%s%s, %d CG iterations, back end CPU, %zu invalid pixel%s, %.3f ms",
             what.c_str(), shape.rows, shape.cols, method.c_str(), axes.empty() ? "" : ", wrapping around ",
             axes.c_str(), total.cg_iterations, total.invalid, total.invalid == 1 ? "" : "s", total.ms);
    std::cerr << line << std::endl;
  }
  return kExitOk;
}

int run(const unwrap_options& options) {
  // "-" is the input from standard input or the output to it: one .npy each.
  for (const std::string* path : {&options.mask, &options.weights, &options.coherence, &options.preview,
                                  &options.conncomp})
    if (is_standard_stream(*path))
      return fail(failure_kind::bad_input, "'-' stands for the input or the output alone, as a .npy; give the "
                                           "other files by name");
  for (const std::string& input : options.inputs)
    if (is_standard_stream(input))
      return fail(failure_kind::bad_input, "-o DIR names each output after its input; standard input has no name");
  if (!options.output_dir.empty()) return run_batch(options);
  // Everything that can be checked before the work is checked first, so that
  // a bad call never leaves a file behind.
  for (const std::string* path : {&options.input, &options.mask, &options.weights, &options.coherence}) {
    const engine_status format = path->empty() ? engine_status() : check_phase_format(*path);
    if (!format.ok()) return fail(format);
  }
  for (const std::string* path : {&options.output, &options.conncomp}) {
    const engine_status format = path->empty() ? engine_status() : check_output_format(*path);
    if (!format.ok()) return fail(format);
  }
  if (!options.preview.empty() && format_for_path(options.preview) != phase_format::png)
    return fail(failure_kind::bad_input, options.preview + ": the preview must be a .png file");
  engine_status status = folder_exists_for(options.output);
  if (status.ok() && !options.preview.empty()) status = folder_exists_for(options.preview);
  if (status.ok() && !options.conncomp.empty()) status = folder_exists_for(options.conncomp);
  if (status.ok()) status = check_outputs(options);
  if (!status.ok()) return fail(status);

  const backend_ops* backend = nullptr;
  status = choose_backend(options.device, &backend);
  if (!status.ok()) return fail(status);
  if (options.threads > 0 && backend->host_threads) backend->host_threads(options.threads);

  // The host threads the run may use.
  const int host_threads = backend->host_threads ? std::max(1, backend->host_threads(0)) : 1;

  // Under a budget, the input is read a window at a time through a mapping:
  // of its file where that is a .npy of float32, else of a scratch file
  // its values are converted into; a headerless file is loaded whole.
  float_image wrapped;
  mapped_phase_map mapped_input;
  mapped_result mapped;  // the result, where it goes straight into its file
  bool windowed = false;
  if (tiles_asked(options)) {
    // The scratch file goes beside the output; the conversion takes the run's threads.
    const std::string scratch_beside = is_standard_stream(options.output) ? std::string() : options.output;
    status = map_phase_map(options.input, options.rows, options.cols, options.band, &mapped_input, &windowed,
                           scratch_beside, host_threads);
    if (!status.ok()) return fail(status);
  }
  if (windowed) {
    wrapped = mapped_input.header;
  } else {
    status = load_phase_map(options.input, options.rows, options.cols, options.order, &wrapped, options.band);
    if (!status.ok()) return fail(status);
  }
  const float* phase = windowed ? mapped_input.floats() : wrapped.data.data();
  const size_t elements = wrapped.frame_size() * static_cast<size_t>(wrapped.frames);
  // Where the input is read so, the result is written a window at a time:
  // straight into a .npy output's file, or into a scratch file the output
  // is written from at the end.
  const bool windowed_output = windowed && !is_standard_stream(options.output);
  const bool output_mapped = windowed_output && format_for_path(options.output) == phase_format::npy;
  // Lets the pages of the mapped files go, as each window is done with.
  const auto pages_done = [&] {
    mapped_input.data.release();
    mapped.pages.release();
  };
  for (const std::string* out : {&options.output, &options.conncomp}) {
    status = check_room_for_frames(*out, wrapped.frames);
    if (!status.ok()) return fail(status);
  }
  float_image mask, weights;
  if (!options.mask.empty()) {
    status = load_companion(options.mask, "mask", wrapped, options.order, &mask);
    if (!status.ok()) return fail(status);
  }
  if (!options.weights.empty()) {
    status = load_companion(options.weights, "weights file", wrapped, options.order, &weights);
    if (!status.ok()) return fail(status);
    if (weights.integer_max > 0) weights_from_integers(weights.data.data(), weights.data.size(), weights.integer_max);
  }
  float_image coherence;
  if (!options.coherence.empty()) {
    status = load_companion(options.coherence, "coherence map", wrapped, options.order, &coherence);
    if (!status.ok()) return fail(status);
  }

  // The mask as one byte a pixel, nonzero valid.
  std::vector<unsigned char> mask_bytes(mask.data.size());
  for (size_t i = 0; i < mask_bytes.size(); ++i) mask_bytes[i] = mask.data[i] != 0.0f;
  mask.data = std::vector<float>();

  const bool jointly = options.volume || options.wraps[0] || options.wraps[1] || options.wraps[2];
  if (jointly && tiles_asked(options))
    return fail(failure_kind::bad_input, "--max-memory, --tiles and --dry-run are for maps unwrapped frame by frame, "
                                         "not with --volume or --wrap-around");
  // The plan: the whole map at once, or tiles where the budget or the call
  // asks for them.
  tile_plan plan;
  if (tiles_asked(options)) {
    map_extras extras;
    extras.invalid = !mask_bytes.empty() || any_not_finite(phase, elements, pages_done);
    extras.weights = !weights.data.empty(), extras.coherence = !coherence.data.empty();
    extras.labels = !options.conncomp.empty();
    // What is held whole: the inputs and the result, but for those read
    // and written a window at a time.
    const size_t resident = sizeof(float) * ((windowed ? 0 : elements) + (windowed_output ? 0 : elements) +
                                             weights.data.size() + coherence.data.size()) +
                            mask_bytes.size() + (extras.labels ? sizeof(uint32_t) * elements : 0);
    const size_t windowed_bytes = sizeof(float) * ((windowed ? elements : 0) + (windowed_output ? elements : 0));
    status = plan_tiles(wrapped.rows, wrapped.cols, options.settings, options.tiles, resident, extras,
                        backend->ls_unwrap != nullptr, host_threads, &plan, windowed_bytes);
    if (!status.ok())
      return fail(status.kind, options.input + ": " + status.message);
    if (options.dry_run) {
      const std::string frames =
          wrapped.stack ? std::to_string(wrapped.frames) + " frames of " : std::string();
      std::cout << "unwrap: dry run: " << options.input << ": " << frames << wrapped.rows << " x " << wrapped.cols
                << ", method " << method_name(options.settings.method) << ", " << describe_tiles(plan)
                << ", back end " << backend->description << "; about " << megabytes(plan.total())
                << " needed (inputs and results " << megabytes(plan.resident) << ", "
                << (plan.grid.tiled() ? "each tile's work " : "the work ") << megabytes(plan.per_worker)
                << (plan.grid.tiled() ? ", the join " + megabytes(plan.join) : std::string()) << ")"
                << (!plan.grid.tiled() || !windowed ? ""
                    : windowed_output            ? "; the map is read and written a window at a time"
                                                 : "; the map is read a window at a time")
                << std::endl;
      return kExitOk;
    }
  }

  float_image result = result_for(wrapped, !windowed_output);
  if (windowed_output) {
    mapped.file = std::make_unique<output_file>(options.output);
    mapped.is_output = output_mapped;
    status = output_mapped ? map_npy_output(*mapped.file, wrapped.frames, wrapped.stack, wrapped.rows, wrapped.cols,
                                            &mapped.pages)
                           : map_rest_of_output(*mapped.file, sizeof(float) * elements, &mapped.pages);
    if (!status.ok()) return fail(status);
  }
  const size_t pixels = wrapped.frame_size();
  label_image labels;
  if (!options.conncomp.empty()) {
    labels.rows = wrapped.rows, labels.cols = wrapped.cols, labels.frames = wrapped.frames;
    labels.stack = wrapped.stack;
    labels.data.resize(elements);
  }
  if (jointly) {
    return run_jointly(options, wrapped, mask_bytes, mask.frames, weights, &result);
  }
  const frame_source source = [&](int64_t f, frame_scratch*, frame_view* view) {
    view->wrapped = phase + f * pixels;
    if (!mask_bytes.empty()) view->mask = mask_bytes.data() + (mask.frames == 1 ? 0 : f) * pixels;
    if (!weights.data.empty()) view->weights = weights.frame(weights.frames == 1 ? 0 : static_cast<int>(f));
    if (!coherence.data.empty())
      view->coherence = coherence.frame(coherence.frames == 1 ? 0 : static_cast<int>(f));
    view->out = windowed_output ? mapped.frame(static_cast<size_t>(f), pixels) : result.frame(static_cast<int>(f));
    if (!labels.data.empty()) view->labels = labels.frame(static_cast<int>(f));
    return engine_status();
  };
  const frame_names names{options.input, options.weights, wrapped.frames > 1, options.coherence, {}};
  stack_report total;
  tile_join_report joined;
  if (plan.grid.tiled()) {
    keep_large_blocks_apart();
    progress_line progress(static_cast<int64_t>(wrapped.frames) * plan.grid.count(), "tile", options.quiet);
    status = unwrap_frames_in_tiles(*backend, options.settings, plan, names, wrapped.frames, false, source, &total,
                                    &joined, nullptr, [&] { progress.advance(); }, pages_done);
  } else {
    progress_line progress(wrapped.frames, "frame", options.quiet);
    status = unwrap_frames(*backend, wrapped.rows, wrapped.cols, options.settings, wrapped.frames,
                           stack_workers(*backend, wrapped.frames), names, false, source, &total, nullptr,
                           [&](int64_t, const frame_view&) {
                             progress.advance();
                             return engine_status();
                           });
  }
  const size_t invalid_count = total.invalid_pixels;
  if (!status.ok()) return fail_unwrap(status, *backend);

  pages_done();
  status = write_outputs(options, result, labels, &mapped);
  if (!status.ok()) return fail(status);

  // A result that cannot be right says so, quiet or not.
  if (total.noise_frames > 0) {
    const std::string which = wrapped.stack ? std::to_string(total.noise_frames) + " of " +
                                                  std::to_string(wrapped.frames) + " frames of " + options.input
                                            : options.input;
    std::cerr << "unwrap: warning: " << which << ": the phase is noise all over (no coherent ground); "
              << "the result is a guess\n";
  }

  if (!options.quiet) {
    char line[512];
    const std::string frames = wrapped.stack ? std::to_string(wrapped.frames) + " frames of " : std::string();
    const std::string method = method_summary(options, total, wrapped.frames);
    snprintf(line, sizeof line,
             "unwrap: %s%d x %d, method %s, %d refinement%s, %d CG iterations, transform %s, back end %s, "
             "%zu invalid pixel%s, %.3f ms",
             frames.c_str(), wrapped.rows, wrapped.cols, method.c_str(), total.unwrap.refinements,
             total.unwrap.refinements == 1 ? "" : "s", total.unwrap.cg_iterations,
             transform_name(options.settings.transform), backend->description, invalid_count,
             invalid_count == 1 ? "" : "s", total.unwrap.ms);
    std::string tiles;
    if (plan.grid.tiled()) {
      char dissent[64];
      snprintf(dissent, sizeof dissent, "%.4f %%", joined.votes ? 100.0 * joined.dissent / joined.votes : 0.0);
      tiles = ", in " + describe_tiles(plan) + ", " + dissent + " of the overlaps' votes against the join";
    }
    std::cerr << line << tiles << std::endl;
  }
  return kExitOk;
}

}  // namespace

// Settles the options first, then hands over to run and returns its exit code.
int main(int argc, char** argv) {
  unwrap_options options;
  const engine_status parsed = parse_unwrap_options(argc, argv, &options);
  if (!parsed.ok()) {
    // A call that cannot be parsed gets the reason and the usage on standard error, with exit code
    // 2. Usage asked for by the user goes to standard output with exit code 0.
    std::cerr << "unwrap: " << parsed.message << "\n\n" << kUnwrapUsage;
    return kExitBadInput;
  }
  if (options.help) {
    std::cout << kUnwrapUsage;
    return kExitOk;
  }
  if (options.version) {
    std::cout << "unwrap " << PHASE_UNWRAP_VERSION << "\n";
    return kExitOk;
  }
  // Installed before run, so that the handlers are in place when the first temporary file is made.
  remove_outputs_on_signals();
  // While the exception travels here, the local objects of run are destroyed, its list of output
  // files among them. The tool then ends with exit code 4, as for other memory failures, and not
  // through an uncaught exception.
  try {
    return run(options);
  } catch (const std::bad_alloc&) {
    // Anything the steps above did not turn into a status themselves.
    return fail(failure_kind::out_of_memory, "out of memory while handling " + options.input);
  }
}
