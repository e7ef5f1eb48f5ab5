// unwrap: unwraps a 2-D wrapped phase map of any size, read from and written
// to common file formats, on the CPU or a CUDA GPU.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/backend_dispatch.h"
#include "cli/phase_files.h"
#include "cli/unwrap_options.h"

namespace {

const int kExitOk = 0;
const int kExitBadInput = 2;
const int kExitNotWritten = 3;

int fail(int status, const std::string& message) {
  std::cerr << "unwrap: " << message << std::endl;
  return status;
}

// Valid pixels: finite, and nonzero in the mask when there is one.
std::vector<unsigned char> valid_pixels(const float_image& wrapped, const float_image* mask) {
  std::vector<unsigned char> valid(wrapped.data.size());
  for (size_t i = 0; i < valid.size(); ++i)
    valid[i] = std::isfinite(wrapped.data[i]) && (!mask || mask->data[i] != 0.0f);
  return valid;
}

}  // namespace

int main(int argc, char** argv) {
  unwrap_options options;
  std::string error;
  if (!parse_unwrap_options(argc, argv, &options, &error)) {
    std::cerr << "unwrap: " << error << "\n\n" << kUnwrapUsage;
    return kExitBadInput;
  }
  if (options.help) {
    std::cout << kUnwrapUsage;
    return kExitOk;
  }

  // Everything that can be checked before the work is checked first, so that
  // a bad call never leaves a file behind.
  for (const std::string* path : {&options.input, &options.output, &options.mask})
    if (!path->empty() && !is_phase_format(*path))
      return fail(kExitBadInput, *path + ": unknown extension; use .npy, .tif, .tiff, .bin or .raw");
  if (!options.preview.empty() && file_extension(options.preview) != ".png")
    return fail(kExitBadInput, options.preview + ": the preview must be a .png file");
  if (!folder_exists_for(options.output, &error)) return fail(kExitBadInput, error);
  if (!options.preview.empty() && !folder_exists_for(options.preview, &error)) return fail(kExitBadInput, error);

  const backend_entry* backend = choose_backend(options.device, &error);
  if (!backend) return fail(kExitBadInput, error);

  float_image wrapped;
  if (!load_phase_map(options.input, options.rows, options.cols, options.order, &wrapped, &error))
    return fail(kExitBadInput, error);
  float_image mask;
  if (!options.mask.empty()) {
    // A headerless mask takes the input's shape; any other must match it.
    const bool raw = is_raw_format(options.mask);
    if (!load_phase_map(options.mask, raw ? wrapped.rows : 0, raw ? wrapped.cols : 0, options.order, &mask, &error))
      return fail(kExitBadInput, error);
    if (mask.rows != wrapped.rows || mask.cols != wrapped.cols)
      return fail(kExitBadInput, options.mask + ": the mask is " + std::to_string(mask.rows) + "x" +
                                     std::to_string(mask.cols) + ", the input " + std::to_string(wrapped.rows) +
                                     "x" + std::to_string(wrapped.cols));
  }
  const std::vector<unsigned char> valid = valid_pixels(wrapped, options.mask.empty() ? nullptr : &mask);
  const size_t valid_count = static_cast<size_t>(std::count(valid.begin(), valid.end(), 1));
  const size_t invalid_count = valid.size() - valid_count;
  if (valid_count == 0)
    return fail(kExitBadInput, options.input + ": no valid pixel (every pixel is NaN, infinite or masked out)");
  if (invalid_count > 0 && options.settings.method == unwrap_method::laplacian)
    return fail(kExitBadInput, options.input + ": " + std::to_string(invalid_count) +
                                   " invalid pixels (NaN, infinite or masked out); the laplacian method cannot "
                                   "leave pixels out, use --method ls or irls");

  float_image result;
  result.rows = wrapped.rows;
  result.cols = wrapped.cols;
  result.data.resize(wrapped.data.size());
  unwrap_report report;
  try {
    backend->unwrap_map(wrapped.data.data(), invalid_count ? valid.data() : nullptr, wrapped.rows, wrapped.cols,
                        options.settings, result.data.data(), &report);
  } catch (const std::bad_alloc&) {
    // The DCT matrices of --transform gemm grow as rows^2 + cols^2.
    return fail(kExitBadInput, options.input + ": not enough memory to unwrap a " + std::to_string(wrapped.rows) +
                                   " x " + std::to_string(wrapped.cols) + " map with --transform " +
                                   transform_name(options.settings.transform));
  }

  if (!save_phase_map(options.output, result, options.order, &error)) return fail(kExitNotWritten, error);
  if (!options.preview.empty() && !save_preview_png(options.preview, result, &error))
    return fail(kExitNotWritten, error);

  if (!options.quiet) {
    char line[512];
    snprintf(line, sizeof line,
             "unwrap: %d x %d, method %s, %d refinement%s, %d CG iterations, transform %s, back end %s, "
             "%zu invalid pixel%s, %.3f ms",
             wrapped.rows, wrapped.cols, method_name(options.settings.method), report.refinements,
             report.refinements == 1 ? "" : "s", report.cg_iterations, transform_name(options.settings.transform),
             backend->description(), invalid_count, invalid_count == 1 ? "" : "s", report.ms);
    std::cerr << line << std::endl;
  }
  return kExitOk;
}
