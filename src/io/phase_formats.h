#pragma once
// Phase maps in files: the format of a path chosen by its extension, in one
// place, and the map loaded or saved in it. The formats themselves are in
// npy_format.h, tiff_format.h, raw_format.h and png_preview.h.
#include <memory>
#include <string>
#include <vector>

#include "core/float_image.h"
#include "core/status.h"

#include "io/file_mapping.h"
#include "io/output_file.h"
#include "io/raw_format.h"

enum class phase_format {
  npy,      // .npy: floats, integers or bools, C or Fortran order, 2-D or 3-D
  tiff,     // .tif .tiff: one channel of float32, one page a frame
  raw,      // .bin .raw: headerless little-endian float32
  gdal,     // .vrt: read through GDAL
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
// The same for an output, which may not be a format only read (.vrt).
engine_status check_output_format(const std::string& path);

// Loads a map. raw files need rows and cols (0 when not given) and use order;
// for the other formats a given shape must match the file's. Reads straight
// into the image's own storage. A georeferenced raster (needs_gdal), or any
// raster where band (from 1) is given, is read through GDAL, its
// georeferencing in image->geo.
engine_status load_phase_map(const std::string& path, int rows, int cols, raw_order order, float_image* image,
                             int band = 0);

// A map or stack read a window at a time through a mapping: of its own
// file where that holds float32 in C order (a .npy), else of a scratch
// file of its values as float32, converted a piece at a time as they are
// read.
struct mapped_phase_map {
  float_image header;                     // its shape, kind and georeference; data empty
  std::unique_ptr<output_file> scratch;   // the converted values' file, removed with it
  file_mapping data;                      // frames x rows x cols floats
  const float* floats() const { return static_cast<const float*>(data.data()); }
};

// Maps the map of path (see load_phase_map for rows, cols and band): in
// place where it can be, else, where scratch_beside is given, converted
// into a scratch file in the folder of scratch_beside (a temporary file of
// its own). Headerless inputs are not mapped. *mapped is false, and the
// status good, where it is not mapped; load_phase_map then reads it. A bad
// file fails as load_phase_map fails. threads: those that may convert the
// values into the scratch file.
engine_status map_phase_map(const std::string& path, int rows, int cols, int band, mapped_phase_map* map,
                            bool* mapped, const std::string& scratch_beside, int threads = 1);

// Writes a map in the format of its extension, through a temporary file.
engine_status save_phase_map(const std::string& path, const float_image& image, raw_order order);

// Writes a map in the format of out's path into out's temporary file and
// finishes it; the caller places it. A TIFF is a GeoTIFF of image.geo where
// that is georeferenced. values (null: the image's own) are the frames to
// write, in the image's shape.
engine_status write_phase_map(output_file& out, const float_image& image, raw_order order,
                              const float* values = nullptr);

// Writes labels (connected components, uint32) in the format of out's path
// into out's temporary file and finishes it; the caller places it. A TIFF
// is a GeoTIFF of geo where that is georeferenced.
engine_status write_label_map(output_file& out, const label_image& labels, raw_order order,
                              const georeference& geo = georeference());
