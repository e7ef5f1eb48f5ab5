#pragma once
// The maps every layer hands on: a 2-D float32 array or a stack of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where a raster lies on the ground and what it calls missing, as a
// georeferenced file (a GeoTIFF, through GDAL) gives it; the outputs of a
// run keep their input's.
struct georeference {
  bool georeferenced = false;  // the file came through GDAL, and its outputs go through it
  bool has_transform = false;
  double transform[6] = {0, 1, 0, 0, 0, 1};  // GDAL's geotransform
  std::string projection;                    // its CRS as WKT, or ""
  bool has_nodata = false;
  double nodata = 0.0;                       // pixels of this value are invalid, and written so
  std::string description;                   // of the band read
};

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
  // The file held complex values (an interferogram): data holds their
  // phase, the argument, and NaN where the amplitude is 0.
  bool complex_phase = false;
  georeference geo;
  std::vector<float> data;

  size_t frame_size() const { return static_cast<size_t>(rows) * cols; }
  float* frame(int f) { return data.data() + f * frame_size(); }
  const float* frame(int f) const { return data.data() + f * frame_size(); }
};

// Labels of a map or a stack, one unsigned 32-bit integer a pixel, in the
// same row-major frames: the connected components of a result.
struct label_image {
  int rows = 0;
  int cols = 0;
  int frames = 1;
  bool stack = false;
  std::vector<uint32_t> data;

  size_t frame_size() const { return static_cast<size_t>(rows) * cols; }
  uint32_t* frame(int f) { return data.data() + f * frame_size(); }
  const uint32_t* frame(int f) const { return data.data() + f * frame_size(); }
};
