#pragma once
// The 8-bit grey preview picture of a result, through libpng.
#include <string>

#include "core/float_image.h"
#include "core/status.h"

class output_file;

// Writes an 8-bit grey PNG of the map (a stack's first frame) scaled from its
// minimum (black) to its maximum (white); NaN pixels are black.
engine_status save_preview_png(const std::string& path, const float_image& image);
// Writes into out's temporary file and finishes it; the caller places it.
engine_status write_preview_png(output_file& out, const float_image& image);
// The same of one rows x cols map.
engine_status write_preview_png(output_file& out, const float* values, int rows, int cols);
