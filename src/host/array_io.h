#pragma once
#include <string>
#include <vector>

// A two-dimensional float32 array in row-major order.
struct float_image {
  int rows = 0;
  int cols = 0;
  std::vector<float> data;
};

// Element order of a headerless float32 file.
enum class raw_order { row_major, col_major };

// .npy: float32 or float64, little-endian, C or Fortran order, two dimensions.
bool load_npy(const std::string& path, float_image* image, std::string* error);

// .tif/.tiff: one channel of 32-bit floats.
bool load_tiff(const std::string& path, float_image* image, std::string* error);

// Headerless little-endian float32 of exactly rows x cols elements.
bool load_raw(const std::string& path, int rows, int cols, raw_order order, float_image* image,
              std::string* error);

// Writers of the same formats; each writes through a temporary file.
bool save_npy(const std::string& path, const float_image& image, std::string* error);
bool save_tiff(const std::string& path, const float_image& image, std::string* error);
bool save_raw(const std::string& path, const float_image& image, raw_order order, std::string* error);

// Lower-case file extension including the dot (".npy"), or "" when there is none.
std::string file_extension(const std::string& path);
