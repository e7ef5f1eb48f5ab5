/*
 * Reads and writes whole files, reporting failure as false with a message that starts with the
 * path. Both writers end in write_file_atomic, which fills path + ".tmp" and renames it over the
 * target.
 */
#include "host/raw_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Reads errno, so it must be called before another library call can change it.
std::string system_message() { return std::strerror(errno); }

}  // namespace

bool write_file_atomic(const std::string& path, const void* data, size_t bytes, std::string* error) {
  const std::string temp = path + ".tmp";
  FILE* file = fopen(temp.c_str(), "wb");
  if (!file) {
    *error = path + ": cannot be written: " + system_message();
    return false;
  }
  const bool written = fwrite(data, 1, bytes, file) == bytes;
  // Closing flushes buffered data, so a full disk may show up here rather than in fwrite; both
  // results count.
  const bool closed = fclose(file) == 0;
  if (!written || !closed) {
    *error = path + ": write failed: " + system_message();
    std::remove(temp.c_str());
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);  // replaces an existing file on every platform
  if (ec) {
    *error = path + ": cannot be put in place: " + ec.message();
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

bool write_colmajor_floats(const std::string& path, const float* rowmajor, int rows, int cols,
                           std::string* error) {
  // Transposes into a copy: for 2 x 3, element (1, 1) moves from index 4 to index 3.
  std::vector<float> colmajor(static_cast<size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      colmajor[r + static_cast<size_t>(c) * rows] = rowmajor[static_cast<size_t>(r) * cols + c];
  return write_file_atomic(path, colmajor.data(), colmajor.size() * sizeof(float), error);
}

bool read_whole_file(const std::string& path, std::string* bytes, std::string* error) {
  std::error_code ec;
  // A missing path gives false without throwing and is reported by the open below.
  if (std::filesystem::is_directory(path, ec)) {
    *error = path + ": is a directory, not a file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be opened: " + system_message();
    return false;
  }
  std::ostringstream content;
  // An empty file sets the fail bit on content, not on in, so it loads as an empty string.
  content << in.rdbuf();
  if (in.bad()) {
    *error = path + ": read failed: " + system_message();
    return false;
  }
  *bytes = content.str();
  return true;
}
