#pragma once
// An output written through a temporary file beside its path and renamed into
// place by commit(), so that a failed write never leaves a partial file under
// the final name; an output never committed is removed.
#include <cstdio>
#include <string>

#include "gpu/status.h"

class output_file {
 public:
  explicit output_file(const std::string& path);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // The status of opening the temporary file; check it before writing.
  const engine_status& status() const { return status_; }
  const std::string& temp_path() const { return temp_; }
  FILE* stream() { return file_; }
  // Writes bytes; the first failure is kept and returned by commit().
  void write(const void* data, size_t bytes);
  // Closes the file and puts it in place.
  engine_status commit();

 private:
  std::string path_, temp_;
  FILE* file_ = nullptr;
  engine_status status_;
  bool opened_ = false;
  bool committed_ = false;
};

// Writes the bytes as the whole file, through a temporary file.
engine_status write_file_atomic(const std::string& path, const void* data, size_t bytes);

// Writes a rows x cols row-major float array as headerless little-endian
// float32 in column-major order (the format of the fixed program's files).
engine_status write_colmajor_floats(const std::string& path, const float* rowmajor, int rows, int cols);

// Checks that the folder of path exists, so that the file can be created.
engine_status folder_exists_for(const std::string& path);
