#pragma once
// NumPy .npy files: floats, complex (as their phase), integers or bools, C
// or Fortran order, 2-D or 3-D in; float32 or uint32 labels in C order out.
#include <string>

#include "core/float_image.h"
#include "core/status.h"

class output_file;

engine_status load_npy(const std::string& path, float_image* image);
engine_status save_npy(const std::string& path, const float_image& image);
// Writes into out's temporary file and finishes it; the caller places it.
engine_status write_npy(output_file& out, const float_image& image);
// Labels as a uint32 array of the same shape.
engine_status write_npy_labels(output_file& out, const label_image& labels);
