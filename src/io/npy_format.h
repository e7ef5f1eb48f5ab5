#pragma once
// NumPy .npy files: floats, complex (as their phase), integers or bools, C
// or Fortran order, 2-D or 3-D in; float32 or uint32 labels in C order out.
#include <string>

#include "core/float_image.h"
#include "core/status.h"
#include "io/file_mapping.h"
#include "io/image_destination.h"
#include "io/output_file.h"

// With a destination, the values go there, a piece at a time.
engine_status load_npy(const std::string& path, float_image* image, const image_destination* to = nullptr);
engine_status save_npy(const std::string& path, const float_image& image);
// Writes into out's temporary file and finishes it; the caller places it.
// values (null: the image's own) are the frames to write, in the image's shape.
engine_status write_npy(output_file& out, const float_image& image, const float* values = nullptr);
// Labels as a uint32 array of the same shape.
engine_status write_npy_labels(output_file& out, const label_image& labels);

// Maps the array of path where it holds float32 in C order, its shape in
// header (whose data stays empty); *mapped is false, and the status good,
// where it holds another type or order, or where path is standard input
// or the system maps no files. A bad file fails as load_npy fails.
engine_status map_npy_in_place(const std::string& path, float_image* header, file_mapping* data, bool* mapped);

// Writes the header of a frames x rows x cols float32 array (2-D where not
// a stack) into out's temporary file and maps the data that follows it
// into *data, room for it reserved on the disk. The caller fills the data,
// closes the mapping and finishes out.
engine_status map_npy_output(output_file& out, int frames, bool stack, int rows, int cols, file_mapping* data);
