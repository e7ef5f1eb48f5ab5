// unwrap: unwraps a 2-D wrapped phase map of any size, read from and written
// to common file formats, on the CPU or a CUDA GPU.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/backend_choice.h"
#include "cli/unwrap_options.h"
#include "io/output_file.h"
#include "io/phase_formats.h"
#include "solve/unwrap_map.h"

namespace {

const int kExitOk = 0;
const int kExitBadInput = 2;
const int kExitNotWritten = 3;
const int kExitNoMemoryOrDevice = 4;

int exit_code_for(failure_kind kind) {
  switch (kind) {
    case failure_kind::none: return kExitOk;
    case failure_kind::not_written: return kExitNotWritten;
    case failure_kind::out_of_memory:
    case failure_kind::device: return kExitNoMemoryOrDevice;
    default: return kExitBadInput;
  }
}

int fail(const engine_status& status) {
  std::cerr << "unwrap: " << status.message << std::endl;
  return exit_code_for(status.kind);
}

int fail(failure_kind kind, const std::string& message) {
  std::cerr << "unwrap: " << message << std::endl;
  return exit_code_for(kind);
}

std::string megabytes(size_t bytes) { return std::to_string((bytes + 999999) / 1000000) + " MB"; }

// Valid pixels: finite, and nonzero in the mask when there is one.
std::vector<unsigned char> valid_pixels(const float_image& wrapped, const float_image* mask) {
  std::vector<unsigned char> valid(wrapped.data.size());
  for (size_t i = 0; i < valid.size(); ++i)
    valid[i] = std::isfinite(wrapped.data[i]) && (!mask || mask->data[i] != 0.0f);
  return valid;
}

int run(const unwrap_options& options) {
  // Everything that can be checked before the work is checked first, so that
  // a bad call never leaves a file behind.
  for (const std::string* path : {&options.input, &options.output, &options.mask}) {
    const engine_status format = path->empty() ? engine_status() : check_phase_format(*path);
    if (!format.ok()) return fail(format);
  }
  if (!options.preview.empty() && format_for_path(options.preview) != phase_format::png)
    return fail(failure_kind::bad_input, options.preview + ": the preview must be a .png file");
  engine_status status = folder_exists_for(options.output);
  if (status.ok() && !options.preview.empty()) status = folder_exists_for(options.preview);
  if (!status.ok()) return fail(status);

  const backend_ops* backend = nullptr;
  status = choose_backend(options.device, &backend);
  if (!status.ok()) return fail(status);

  float_image wrapped;
  status = load_phase_map(options.input, options.rows, options.cols, options.order, &wrapped);
  if (!status.ok()) return fail(status);
  float_image mask;
  if (!options.mask.empty()) {
    // A headerless mask takes the input's shape; any other must match it.
    const bool raw = format_for_path(options.mask) == phase_format::raw;
    status = load_phase_map(options.mask, raw ? wrapped.rows : 0, raw ? wrapped.cols : 0, options.order, &mask);
    if (!status.ok()) return fail(status);
    if (mask.rows != wrapped.rows || mask.cols != wrapped.cols)
      return fail(failure_kind::bad_input, options.mask + ": the mask is " + std::to_string(mask.rows) + "x" +
                                               std::to_string(mask.cols) + ", the input " +
                                               std::to_string(wrapped.rows) + "x" + std::to_string(wrapped.cols));
  }
  const std::vector<unsigned char> valid = valid_pixels(wrapped, options.mask.empty() ? nullptr : &mask);
  mask.data = std::vector<float>();
  const size_t valid_count = static_cast<size_t>(std::count(valid.begin(), valid.end(), 1));
  const size_t invalid_count = valid.size() - valid_count;
  if (valid_count == 0)
    return fail(failure_kind::bad_input,
                options.input + ": no valid pixel (every pixel is NaN, infinite or masked out)");
  if (invalid_count > 0 && options.settings.method == unwrap_method::laplacian)
    return fail(failure_kind::bad_input, options.input + ": " + std::to_string(invalid_count) +
                                             " invalid pixels (NaN, infinite or masked out); the laplacian method "
                                             "cannot leave pixels out, use --method ls or irls");

  float_image result;
  result.rows = wrapped.rows;
  result.cols = wrapped.cols;
  result.data.resize(wrapped.data.size());
  unwrap_report report;
  status = unwrap_map(*backend, wrapped.data.data(), invalid_count ? valid.data() : nullptr, wrapped.rows,
                      wrapped.cols, options.settings, result.data.data(), &report);
  if (status.kind == failure_kind::out_of_memory) {
    const size_t needed = unwrap_working_bytes(wrapped.rows, wrapped.cols, options.settings, invalid_count > 0) +
                          2 * wrapped.data.size() * sizeof(float) + valid.size();
    return fail(failure_kind::out_of_memory,
                "out of memory: about " + megabytes(needed) + " needed for a " + std::to_string(wrapped.rows) +
                    " x " + std::to_string(wrapped.cols) + " map on the " +
                    (backend == &cpu_backend() ? "CPU" : "GPU"));
  }
  if (status.kind == failure_kind::device)
    return fail(failure_kind::device, std::string("device failure on the ") + backend->description + ": " +
                                          describe(status));
  if (!status.ok()) return fail(status);

  status = save_phase_map(options.output, result, options.order);
  if (status.ok() && !options.preview.empty()) status = save_preview_png(options.preview, result);
  if (!status.ok()) return fail(status);

  if (!options.quiet) {
    char line[512];
    snprintf(line, sizeof line,
             "unwrap: %d x %d, method %s, %d refinement%s, %d CG iterations, transform %s, back end %s, "
             "%zu invalid pixel%s, %.3f ms",
             wrapped.rows, wrapped.cols, method_name(options.settings.method), report.refinements,
             report.refinements == 1 ? "" : "s", report.cg_iterations, transform_name(options.settings.transform),
             backend->description, invalid_count, invalid_count == 1 ? "" : "s", report.ms);
    std::cerr << line << std::endl;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  unwrap_options options;
  const engine_status parsed = parse_unwrap_options(argc, argv, &options);
  if (!parsed.ok()) {
    std::cerr << "unwrap: " << parsed.message << "\n\n" << kUnwrapUsage;
    return kExitBadInput;
  }
  if (options.help) {
    std::cout << kUnwrapUsage;
    return kExitOk;
  }
  try {
    return run(options);
  } catch (const std::bad_alloc&) {
    // Anything the steps above did not turn into a status themselves.
    return fail(failure_kind::out_of_memory, "out of memory while handling " + options.input);
  }
}
