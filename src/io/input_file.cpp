#include "io/input_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

// Largest element count a float_image holds: rows and cols are int and
// indices are computed in size_t.
constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

}  // namespace

input_file::input_file(const std::string& path) : path_(path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    status_ = PHASE_FAILURE(failure_kind::bad_input, path + ": is a directory, not a file");
    return;
  }
  file_ = fopen(path.c_str(), "rb");
  if (!file_) {
    status_ = PHASE_FAILURE(failure_kind::bad_input, path + ": cannot be opened: " + std::strerror(errno));
    return;
  }
  size_ = file_size(file_);
  if (size_ < 0) status_ = PHASE_FAILURE(failure_kind::bad_input, path + ": its size cannot be taken");
}

input_file::~input_file() {
  if (file_) fclose(file_);
}

engine_status input_file::read(void* dst, size_t bytes) {
  if (bytes == 0) return {};
  if (fread(dst, 1, bytes, file_) != bytes)
    return PHASE_FAILURE(failure_kind::bad_input, path_ + ": read failed" +
                                                      (ferror(file_) ? std::string(": ") + std::strerror(errno) : ""));
  return {};
}

engine_status set_image_shape(const std::string& path, int64_t rows, int64_t cols, float_image* image,
                              int64_t frames) {
  const std::string shape = (frames != 1 ? std::to_string(frames) + " x " : std::string()) + std::to_string(rows) +
                            " x " + std::to_string(cols);
  if (rows <= 0 || cols <= 0 || frames <= 0)
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the array is empty (" + shape + ")");
  if (rows > kMaxElements / cols || frames > (int64_t{1} << 31) ||
      static_cast<double>(frames) * rows * cols > 9.0e18 / sizeof(float))
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the array is too large (" + shape + ")");
  const int64_t elements = frames * rows * cols;
  try {
    image->data.resize(static_cast<size_t>(elements));
  } catch (const std::bad_alloc&) {
    return PHASE_FAILURE(failure_kind::out_of_memory,
                         path + ": " + std::to_string(elements * 4 / 1000000) + " MB for the map cannot be allocated");
  } catch (const std::length_error&) {
    return PHASE_FAILURE(failure_kind::out_of_memory,
                         path + ": " + std::to_string(elements * 4 / 1000000) + " MB for the map cannot be allocated");
  }
  image->rows = static_cast<int>(rows);
  image->cols = static_cast<int>(cols);
  image->frames = static_cast<int>(frames);
  return {};
}
