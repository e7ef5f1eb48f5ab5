#pragma once
// Headerless little-endian float32 files of one map, in either element order.
#include <string>

#include "core/float_image.h"
#include "core/status.h"

class output_file;

// Element order of a headerless float32 file.
enum class raw_order { row_major, col_major };

// Loads a rows x cols map; the file must hold exactly that many floats.
engine_status load_raw(const std::string& path, int rows, int cols, raw_order order, float_image* image);
engine_status save_raw(const std::string& path, const float_image& image, raw_order order);
// Writes into out's temporary file and finishes it; the caller places it.
// values (null: the image's own) are the map to write, in the image's shape.
engine_status write_raw(output_file& out, const float_image& image, raw_order order, const float* values = nullptr);
// Labels as headerless little-endian uint32, in the given order.
engine_status write_raw_labels(output_file& out, const label_image& labels, raw_order order);
