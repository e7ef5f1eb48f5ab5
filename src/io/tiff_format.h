#pragma once
// TIFF files through libtiff, a page a frame: one channel of floats, complex
// floats or integers in (complex as their phase); float32 or uint32 labels out.
#include <string>

#include "core/float_image.h"
#include "core/status.h"
#include "io/image_destination.h"

class output_file;

// With a destination, the values go there, a row or tile at a time.
engine_status load_tiff(const std::string& path, float_image* image, const image_destination* to = nullptr);
engine_status save_tiff(const std::string& path, const float_image& image);
// Writes into out's temporary file and finishes it; the caller places it.
// values (null: the image's own) are the frames to write, in the image's shape.
engine_status write_tiff(output_file& out, const float_image& image, const float* values = nullptr);
// Labels as pages of 32-bit unsigned integers.
engine_status write_tiff_labels(output_file& out, const label_image& labels);
