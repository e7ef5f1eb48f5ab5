#include "io/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "io/layout_convert.h"

namespace {

std::string system_message() { return std::strerror(errno); }

}  // namespace

output_file::output_file(const std::string& path) : path_(path), temp_(path + ".tmp") {
  file_ = fopen(temp_.c_str(), "wb");
  opened_ = file_ != nullptr;
  if (!file_) status_ = PHASE_FAILURE(failure_kind::not_written, path_ + ": cannot be written: " + system_message());
}

output_file::~output_file() {
  if (file_) fclose(file_);
  if (opened_ && !committed_) std::remove(temp_.c_str());
}

void output_file::write(const void* data, size_t bytes) {
  if (!status_.ok() || bytes == 0) return;
  if (fwrite(data, 1, bytes, file_) != bytes)
    status_ = PHASE_FAILURE(failure_kind::not_written, path_ + ": write failed: " + system_message());
}

engine_status output_file::commit() {
  if (!file_) return status_;
  const bool closed = fclose(file_) == 0;
  file_ = nullptr;
  if (status_.ok() && !closed)
    status_ = PHASE_FAILURE(failure_kind::not_written, path_ + ": write failed: " + system_message());
  if (!status_.ok()) {
    std::remove(temp_.c_str());
    return status_;
  }
  std::error_code ec;
  std::filesystem::rename(temp_, path_, ec);  // replaces an existing file on every platform
  if (ec) {
    std::remove(temp_.c_str());
    return PHASE_FAILURE(failure_kind::not_written, path_ + ": cannot be put in place: " + ec.message());
  }
  committed_ = true;
  return {};
}

engine_status write_file_atomic(const std::string& path, const void* data, size_t bytes) {
  output_file out(path);
  PHASE_TRY(out.status());
  out.write(data, bytes);
  return out.commit();
}

engine_status write_colmajor_floats(const std::string& path, const float* rowmajor, int rows, int cols) {
  output_file out(path);
  PHASE_TRY(out.status());
  // A few columns at a time, so that the copy stays small.
  const int block = std::max(1, std::min(cols, static_cast<int>((size_t{1} << 18) / std::max(rows, 1))));
  std::vector<float> columns(static_cast<size_t>(rows) * block);
  for (int c0 = 0; c0 < cols; c0 += block) {
    const int n = std::min(block, cols - c0);
    for (int r = 0; r < rows; ++r)
      rowmajor_to_colmajor(rowmajor + static_cast<size_t>(r) * cols + c0, 1, n, columns.data() + r, rows);
    out.write(columns.data(), sizeof(float) * static_cast<size_t>(rows) * n);
  }
  return out.commit();
}

engine_status folder_exists_for(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  return PHASE_FAILURE(failure_kind::bad_input, path + ": the folder " + folder.string() + " does not exist");
}
