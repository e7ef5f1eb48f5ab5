#pragma once
// Phase maps in the unwrap tool's formats, chosen by file extension.
#include <string>

#include "host/array_io.h"

// Whether the extension names a format the tool reads and writes.
bool is_phase_format(const std::string& path);
bool is_raw_format(const std::string& path);

// Loads a map; .bin/.raw need rows and cols (0 when not given) and use order.
// For the other formats a given shape must match the file's.
bool load_phase_map(const std::string& path, int rows, int cols, raw_order order, float_image* image,
                    std::string* error);

// Writes a map in the format of its extension, through a temporary file.
bool save_phase_map(const std::string& path, const float_image& image, raw_order order, std::string* error);

// Writes an 8-bit grey PNG of the map scaled from its minimum (black) to its
// maximum (white); NaN pixels are black.
bool save_preview_png(const std::string& path, const float_image& image, std::string* error);

// Checks that the folder of path exists, so that the file can be created.
bool folder_exists_for(const std::string& path, std::string* error);
