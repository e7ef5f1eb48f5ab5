#pragma once
// NumPy .npy files: floats, complex (as their phase), integers or bools, C
// or Fortran order, 2-D or 3-D in; float32 or uint32 labels in C order out.
#include <memory>
#include <string>

#include "core/float_image.h"
#include "core/status.h"
#include "io/file_mapping.h"
#include "io/output_file.h"


engine_status load_npy(const std::string& path, float_image* image);
engine_status save_npy(const std::string& path, const float_image& image);
// Writes into out's temporary file and finishes it; the caller places it.
engine_status write_npy(output_file& out, const float_image& image);
// Labels as a uint32 array of the same shape.
engine_status write_npy_labels(output_file& out, const label_image& labels);

// A .npy array mapped instead of read, so that it is read a window at a
// time: the file itself where it holds float32 in C order, or else a
// scratch file of its values converted to float32 in C order.
struct mapped_npy {
  int rows = 0, cols = 0, frames = 1;
  bool stack = false;
  bool complex_phase = false;             // as float_image says
  std::unique_ptr<output_file> scratch;   // the converted values' file, removed with it
  file_mapping data;                      // frames x rows x cols floats
  const float* floats() const { return static_cast<const float*>(data.data()); }
};

// Maps the array of path. One of another type or order is converted into
// a scratch file in the folder of scratch_beside, a temporary file of its
// own there, or, where scratch_beside is empty, not mapped. *mapped is
// false, and the status good, where it is not mapped, or where path is
// standard input or the system maps no files: the caller then loads it
// whole. A bad file fails as load_npy fails.
engine_status map_npy(const std::string& path, mapped_npy* npy, bool* mapped, const std::string& scratch_beside);

// Writes the header of a frames x rows x cols float32 array (2-D where not
// a stack) into out's temporary file and maps the data that follows it
// into *data, room for it reserved on the disk. The caller fills the data,
// closes the mapping and finishes out.
engine_status map_npy_output(output_file& out, int frames, bool stack, int rows, int cols, file_mapping* data);
