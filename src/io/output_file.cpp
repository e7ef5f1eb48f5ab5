#include "io/output_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/layout_convert.h"
#include "io/standard_streams.h"

namespace {

std::string system_message() { return std::strerror(errno); }

// The temporary files open in this process, for remove_pending_outputs(): a
// fixed table, so that a signal handler can walk it without allocating. A
// slot is 0 free, 1 being filled, 2 holding a path.
const int kPendingSlots = 16;
const size_t kPendingPathBytes = 4096;
char pending_paths[kPendingSlots][kPendingPathBytes];
std::atomic<int> pending_state[kPendingSlots];

int remember_pending(const std::string& path) {
  if (path.size() >= kPendingPathBytes) return -1;
  for (int slot = 0; slot < kPendingSlots; ++slot) {
    int expected = 0;
    if (!pending_state[slot].compare_exchange_strong(expected, 1)) continue;
    std::memcpy(pending_paths[slot], path.c_str(), path.size() + 1);
    pending_state[slot].store(2);
    return slot;
  }
  return -1;  // a full table only means no removal on a signal
}

void forget_pending(int slot) {
  if (slot >= 0) pending_state[slot].store(0);
}

std::string folder_of(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

// Creates a new file of a name of its own in folder, exclusively (an
// existing file or link of that name is never opened), and opens it for
// writing; *name receives its path.
FILE* create_unique_file(const std::string& folder, std::string* name) {
#ifdef _WIN32
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char leaf[32];
    snprintf(leaf, sizeof leaf, ".unwrap-%08x.tmp", static_cast<unsigned>(random()));
    *name = (std::filesystem::path(folder) / leaf).string();
    int fd = -1;
    // _O_EXCL with _O_CREAT is CreateFile's CREATE_NEW.
    if (_sopen_s(&fd, name->c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) ==
        0) {
      FILE* file = _fdopen(fd, "wb");
      if (!file) _close(fd), std::remove(name->c_str());
      return file;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
#else
  std::string pattern = folder + "/.unwrap-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());  // O_CREAT | O_EXCL: never follows a link
  if (fd < 0) return nullptr;
  *name = buffer.data();
  // mkstemp makes the file private; an output gets the permissions of any
  // new file of the user's.
  static const mode_t user_mask = [] {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
  }();
  if (fchmod(fd, 0666 & ~user_mask) != 0) { /* keeps the private mode */ }
  FILE* file = fdopen(fd, "wb");
  if (!file) {
    const int saved = errno;
    close(fd);
    std::remove(name->c_str());
    errno = saved;
  }
  return file;
#endif
}

enum class renamed { done, target_exists, failed };

// Renames from into to, unless to exists (then both stay as they are). On
// failed, errno (or the system's last error) says why.
renamed rename_no_replace(const std::string& from, const std::string& to) {
#ifdef _WIN32
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return renamed::done;
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? renamed::target_exists : renamed::failed;
#else
  // A hard link is made only where no file is, in one step.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return renamed::done;
  }
  if (errno == EEXIST) return renamed::target_exists;
  // File systems without hard links: check, then rename.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return renamed::target_exists;
  return std::rename(from.c_str(), to.c_str()) == 0 ? renamed::done : renamed::failed;
#endif
}

}  // namespace

output_file::output_file(const std::string& path) : path_(path), name_(file_name_for_messages(path, true)) {
  if (is_standard_stream(path)) {
    to_pipe_ = true;
    return;
  }
  file_ = create_unique_file(folder_of(path), &temp_);
  if (!file_) {
    status_ = PHASE_FAILURE(failure_kind::not_written, name_ + ": cannot be written: " + system_message());
    temp_.clear();
    return;
  }
  slot_ = remember_pending(temp_);
}

output_file::~output_file() {
  if (file_) fclose(file_);
  if (!temp_.empty() && !placed_) std::remove(temp_.c_str());
  forget_pending(slot_);
}

void output_file::write(const void* data, size_t bytes) {
  if (to_pipe_ && status_.ok()) {
    const unsigned char* from = static_cast<const unsigned char*>(data);
    piped_.insert(piped_.end(), from, from + bytes);
    return;
  }
  if (!status_.ok() || bytes == 0 || !file_) return;
  if (fwrite(data, 1, bytes, file_) != bytes)
    status_ = PHASE_FAILURE(failure_kind::not_written, name_ + ": write failed: " + system_message());
}

engine_status output_file::flush() {
  PHASE_TRY(status_);
  if (to_pipe_ || !file_) return PHASE_FAILURE(failure_kind::not_written, name_ + ": is not a file that can be mapped");
  if (fflush(file_) != 0)
    status_ = PHASE_FAILURE(failure_kind::not_written, name_ + ": write failed: " + system_message());
  return status_;
}

int output_file::descriptor() const {
#ifdef _WIN32
  return file_ ? _fileno(file_) : -1;
#else
  return file_ ? fileno(file_) : -1;
#endif
}

int64_t output_file::written() const {
#ifdef _WIN32
  return file_ ? _ftelli64(file_) : 0;
#else
  return file_ ? static_cast<int64_t>(ftello(file_)) : 0;
#endif
}

engine_status output_file::finish() {
  if (finished_ || !file_) return status_;
  const bool closed = fclose(file_) == 0;
  file_ = nullptr;
  finished_ = true;
  if (status_.ok() && !closed)
    status_ = PHASE_FAILURE(failure_kind::not_written, name_ + ": write failed: " + system_message());
  if (!status_.ok()) {
    std::remove(temp_.c_str());
    temp_.clear();
    forget_pending(slot_);
    slot_ = -1;
  }
  return status_;
}

engine_status output_file::place(bool replace) {
  PHASE_TRY(finish());
  if (placed_) return {};
  if (to_pipe_) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (fwrite(piped_.data(), 1, piped_.size(), stdout) != piped_.size() || fflush(stdout) != 0)
      return status_ = PHASE_FAILURE(failure_kind::not_written, name_ + ": write failed: " + system_message());
    placed_ = true;
    return {};
  }
  if (replace) {
    std::error_code ec;
    std::filesystem::rename(temp_, path_, ec);  // replaces an existing file (or link) on every platform
    if (ec)
      status_ = PHASE_FAILURE(failure_kind::not_written, name_ + ": cannot be put in place: " + ec.message());
  } else {
    const renamed outcome = rename_no_replace(temp_, path_);
    if (outcome == renamed::target_exists)
      status_ = PHASE_FAILURE(failure_kind::bad_input, name_ + ": exists; give --overwrite to replace it");
    else if (outcome == renamed::failed)
      status_ = PHASE_FAILURE(failure_kind::not_written, name_ + ": cannot be put in place: " + system_message());
  }
  if (!status_.ok()) {
    std::remove(temp_.c_str());
    temp_.clear();
  } else {
    placed_ = true;
  }
  forget_pending(slot_);
  slot_ = -1;
  return status_;
}

engine_status output_file::commit() { return place(true); }

bool output_file::withdraw() {
  if (!placed_ || to_pipe_) return false;  // what went down a pipe stays there
  placed_ = false;
  return std::remove(path_.c_str()) == 0;
}

engine_status write_colmajor_floats(output_file& out, const float* rowmajor, int rows, int cols) {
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
  return out.finish();
}

engine_status write_colmajor_floats(const std::string& path, const float* rowmajor, int rows, int cols) {
  return save_through(path, [&](output_file& out) { return write_colmajor_floats(out, rowmajor, rows, cols); });
}

engine_status folder_exists_for(const std::string& path) {
  if (is_standard_stream(path)) return {};
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  return PHASE_FAILURE(failure_kind::bad_input, path + ": the folder " + folder.string() + " does not exist");
}

void remove_pending_outputs() {
  for (int slot = 0; slot < kPendingSlots; ++slot)
    if (pending_state[slot].load() == 2) {
#ifdef _WIN32
      _unlink(pending_paths[slot]);
#else
      unlink(pending_paths[slot]);
#endif
    }
}
