// unwrap: unwraps a 2-D wrapped phase map of any size, read from and written
// to common file formats, on the CPU or a CUDA GPU.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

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

size_t count_non_finite(const float_image& image) {
  size_t n = 0;
  for (float v : image.data)
    if (!std::isfinite(v)) ++n;
  return n;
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
  for (const std::string* path : {&options.input, &options.output})
    if (!is_phase_format(*path))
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
  const size_t non_finite = count_non_finite(wrapped);
  if (non_finite > 0)
    return fail(kExitBadInput, options.input + ": holds " + std::to_string(non_finite) +
                                   " non-finite values (NaN or infinity); every pixel must be a finite phase");

  float_image result;
  result.rows = wrapped.rows;
  result.cols = wrapped.cols;
  result.data.resize(wrapped.data.size());
  const float ms =
      backend->unwrap_map(wrapped.data.data(), wrapped.rows, wrapped.cols, options.settings, result.data.data());

  if (!save_phase_map(options.output, result, options.order, &error)) return fail(kExitNotWritten, error);
  if (!options.preview.empty() && !save_preview_png(options.preview, result, &error))
    return fail(kExitNotWritten, error);

  if (!options.quiet) {
    char line[256];
    snprintf(line, sizeof line, "unwrap: %d x %d, transform %s, back end %s, %.3f ms", wrapped.rows, wrapped.cols,
             transform_name(options.settings.transform), backend->description(), ms);
    std::cerr << line << std::endl;
  }
  return kExitOk;
}
