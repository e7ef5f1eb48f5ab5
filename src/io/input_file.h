#pragma once
// Reading an input file in pieces straight into its destination, with
// messages that name the file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/file_size.h"
#include "core/float_image.h"
#include "core/status.h"

class input_file {
 public:
  // "-" reads standard input, whole.
  explicit input_file(const std::string& path);
  ~input_file();
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  const engine_status& status() const { return status_; }
  int64_t size() const { return size_; }
  // Reads exactly bytes at the current position; a short read is a failure.
  engine_status read(void* dst, size_t bytes);

 private:
  std::string path_;  // as messages name it
  FILE* file_ = nullptr;
  bool from_pipe_ = false;
  std::vector<unsigned char> piped_;
  size_t piped_at_ = 0;
  int64_t size_ = 0;
  engine_status status_;
};

// Checks a shape of frames x rows x cols: not empty, and not too large to
// index; the message names the file.
engine_status check_image_shape(const std::string& path, int64_t rows, int64_t cols, int64_t frames = 1);

// Checks a shape of frames x rows x cols and sizes the image for it; the
// message names the file. A shape too large for memory is reported as out of
// memory.
engine_status set_image_shape(const std::string& path, int64_t rows, int64_t cols, float_image* image,
                              int64_t frames = 1);
