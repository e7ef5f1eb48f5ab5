#pragma once
// Phase maps in files: the formats the programs read and write, chosen by the
// file's extension in one place.
#include <string>
#include <vector>

#include "gpu/status.h"

class output_file;

// A two-dimensional float32 array in row-major order, or a stack of such
// frames one after another (a 3-D .npy or a multi-page TIFF).
struct float_image {
  int rows = 0;
  int cols = 0;
  int frames = 1;
  bool stack = false;  // came from, and goes to, a 3-D array
  // The largest value of the integer type the file held (1 for bool), by
  // which integer weights are scaled to [0, 1]; 0 when it held floats.
  double integer_max = 0.0;
  std::vector<float> data;

  size_t frame_size() const { return static_cast<size_t>(rows) * cols; }
  float* frame(int f) { return data.data() + f * frame_size(); }
  const float* frame(int f) const { return data.data() + f * frame_size(); }
};

// Element order of a headerless float32 file.
enum class raw_order { row_major, col_major };

enum class phase_format {
  npy,      // .npy: floats, integers or bools, C or Fortran order, 2-D or 3-D
  tiff,     // .tif .tiff: one channel of float32, one page a frame
  raw,      // .bin .raw: headerless little-endian float32
  png,      // .png: 8-bit grey, for previews only
  unknown,
};

// Lower-case file extension including the dot (".npy"), or "" when there is none.
std::string file_extension(const std::string& path);

// The format of a path, by its extension.
phase_format format_for_path(const std::string& path);

// Whether the format holds phase maps (npy, tiff, raw).
bool is_phase_format(phase_format f);

// A bad_input failure naming the path unless its extension is a phase-map format.
engine_status check_phase_format(const std::string& path);

// Loads a map. raw files need rows and cols (0 when not given) and use order;
// for the other formats a given shape must match the file's. Reads straight
// into the image's own storage.
engine_status load_phase_map(const std::string& path, int rows, int cols, raw_order order, float_image* image);

// Writes a map in the format of its extension, through a temporary file.
engine_status save_phase_map(const std::string& path, const float_image& image, raw_order order);

// Writes a map in the format of out's path into out's temporary file and
// finishes it; the caller places it.
engine_status write_phase_map(output_file& out, const float_image& image, raw_order order);

// The formats one by one.
engine_status load_npy(const std::string& path, float_image* image);
engine_status load_tiff(const std::string& path, float_image* image);
engine_status load_raw(const std::string& path, int rows, int cols, raw_order order, float_image* image);
engine_status save_npy(const std::string& path, const float_image& image);
engine_status save_tiff(const std::string& path, const float_image& image);
engine_status save_raw(const std::string& path, const float_image& image, raw_order order);
engine_status write_npy(output_file& out, const float_image& image);
engine_status write_tiff(output_file& out, const float_image& image);
engine_status write_raw(output_file& out, const float_image& image, raw_order order);
engine_status write_preview_png(output_file& out, const float_image& image);

// Writes an 8-bit grey PNG of the map (a stack's first frame) scaled from its minimum (black) to its
// maximum (white); NaN pixels are black.
engine_status save_preview_png(const std::string& path, const float_image& image);
