/*
 * Reads input from a file or from standard input behind one interface, and checks an image's shape
 * before room is made for it. The constructor does not return an error but keeps it in status_, so
 * callers check the status before they use size or read(). A loader then passes the dimensions it
 * found to make_room, which validates them and gives storage in the image or at the caller's
 * destination.
 */
#include "io/input_file.h"

#include "io/image_destination.h"

#include "io/standard_streams.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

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

input_file::input_file(const std::string& path) : path_(file_name_for_messages(path, false)) {
  if (is_standard_stream(path)) {
    // A pipe cannot be sized or read twice: it is read whole, here.
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, stdin)) > 0) piped_.insert(piped_.end(), chunk, chunk + got);
    if (ferror(stdin)) status_ = PHASE_FAILURE(failure_kind::bad_input, path_ + ": read failed: " + std::strerror(errno));
    // Known only now that the pipe has ended; read() then serves from piped_, moving piped_at_
    // forward.
    size_ = static_cast<int64_t>(piped_.size());
    from_pipe_ = true;
    return;
  }
  std::error_code ec;
  // Asked before opening, because on some systems fopen opens a directory for reading and only the
  // first read fails.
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
  if (from_pipe_) {
    // Subtracting what was consumed, rather than adding bytes to piped_at_, cannot overflow, as
    // piped_at_ never passes the size. With 10 bytes piped and 8 read, a request for 3 fails and
    // leaves the position where it was.
    if (bytes > piped_.size() - piped_at_) return PHASE_FAILURE(failure_kind::bad_input, path_ + ": read failed (truncated)");
    std::memcpy(dst, piped_.data() + piped_at_, bytes);
    piped_at_ += bytes;
    return {};
  }
  // A short read is a failure. Only a stream error has a system message to add; plain end of file
  // has none.
  if (fread(dst, 1, bytes, file_) != bytes)
    return PHASE_FAILURE(failure_kind::bad_input, path_ + ": read failed" +
                                                      (ferror(file_) ? std::string(": ") + std::strerror(errno) : ""));
  return {};
}

engine_status check_image_shape(const std::string& path, int64_t rows, int64_t cols, int64_t frames) {
  const std::string shape = (frames != 1 ? std::to_string(frames) + " x " : std::string()) + std::to_string(rows) +
                            " x " + std::to_string(cols);
  if (rows <= 0 || cols <= 0 || frames <= 0)
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the array is empty (" + shape + ")");
  // Dividing avoids overflow in rows * cols: with 50000 columns the limit is 2147483647 / 50000 =
  // 42949 rows. The full product is taken in double for the same reason, and keeps the size in
  // bytes within int64_t. The divisor is not zero, as empty shapes have returned above.
  if (rows > kMaxElements / cols || frames > (int64_t{1} << 31) ||
      static_cast<double>(frames) * rows * cols > 9.0e18 / sizeof(float))
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the array is too large (" + shape + ")");
  return {};
}

engine_status set_image_shape(const std::string& path, int64_t rows, int64_t cols, float_image* image,
                              int64_t frames) {
  // Must come before the multiplication below, which relies on its limits not to overflow.
  PHASE_TRY(check_image_shape(path, rows, cols, frames));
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
  // Set only after the resize succeeded, so a failed allocation leaves the image's old shape in
  // place.
  image->rows = static_cast<int>(rows);
  image->cols = static_cast<int>(cols);
  image->frames = static_cast<int>(frames);
  return {};
}

engine_status make_room(const std::string& name, int64_t rows, int64_t cols, int64_t frames, float_image* image,
                        const image_destination* to, float** values) {
  if (!to) {
    PHASE_TRY(set_image_shape(name, rows, cols, image, frames));
    *values = image->data.data();
    return {};
  }
  PHASE_TRY(check_image_shape(name, rows, cols, frames));
  // The shape is set before room is asked for, so it stays set even if room fails. Unlike
  // piece_done, room is called without a test and has to be set in every destination.
  image->rows = static_cast<int>(rows), image->cols = static_cast<int>(cols), image->frames = static_cast<int>(frames);
  return to->room(frames, rows, cols, values);
}
