/*
 * Maps a stretch of a file into memory at an offset that need not be page-aligned, in two builds:
 * on Windows the mapping calls return an "unsupported" status and the rest do nothing, elsewhere
 * they use mmap. Either mapping call fills base_, length_ and lead_ together; release() may then
 * drop the pages as often as wanted, and close() ends the mapping and reports write errors.
 */
#include "io/file_mapping.h"

#include <cerrno>
#include <cstring>

#include "io/output_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#ifdef _WIN32

bool file_mapping::supported() { return false; }
engine_status file_mapping::map_for_reading(const std::string&, const std::string& name, int64_t, size_t) {
  return PHASE_FAILURE(failure_kind::unsupported, name + ": files are not mapped on this system");
}
engine_status file_mapping::map_for_writing(int, const std::string& name, int64_t, size_t) {
  return PHASE_FAILURE(failure_kind::unsupported, name + ": files are not mapped on this system");
}
void file_mapping::release() {}
engine_status file_mapping::close() { return {}; }
file_mapping::~file_mapping() = default;

#else

bool file_mapping::supported() { return true; }

namespace {

std::string system_message(int error) { return std::strerror(error); }

// Reserves the stretch on the disk: 0, or the error; EOPNOTSUPP where the
// file system (or the system) cannot.
int reserve(int fd, int64_t offset, size_t bytes) {
#if defined(__linux__)
  // posix_fallocate returns its error number and does not set errno, so the caller passes this
  // result, not errno, to system_message.
  return posix_fallocate(fd, offset, static_cast<off_t>(bytes));
#else
  (void)fd, (void)offset, (void)bytes;
  return EOPNOTSUPP;
#endif
}

size_t page_size() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

engine_status file_mapping::map_for_reading(const std::string& path, const std::string& name, int64_t offset,
                                            size_t bytes) {
  name_ = name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PHASE_FAILURE(failure_kind::bad_input, name + ": cannot open: " + system_message(errno));
  // mmap takes only page-aligned offsets, so the mapping starts lead bytes early. With 4096-byte
  // pages and offset 10000, lead is 1808 and the mapping starts at 8192; data() adds the 1808
  // back.
  const size_t lead = static_cast<size_t>(offset) % page_size();
  void* base = mmap(nullptr, bytes + lead, PROT_READ, MAP_SHARED, fd, offset - static_cast<int64_t>(lead));
  // Saved first, since ::close may overwrite errno.
  const int error = errno;
  ::close(fd);  // the mapping keeps the file
  if (base == MAP_FAILED)
    return PHASE_FAILURE(failure_kind::out_of_memory, name + ": cannot map the file: " + system_message(error));
  base_ = base, length_ = bytes + lead, lead_ = lead, writable_ = false;
  return {};
}

engine_status file_mapping::map_for_writing(int fd, const std::string& name, int64_t offset, size_t bytes) {
  name_ = name;
  const int reserved = reserve(fd, offset, bytes);
  // A file system that cannot reserve (EOPNOTSUPP, EINVAL) is sized
  // instead; a full disk or a file-size limit is a failure.
  if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL)
    return PHASE_FAILURE(failure_kind::not_written, name + ": cannot make room on the disk: " +
                                                        system_message(reserved));
  // Also the path of systems other than Linux, where reserve() gives EOPNOTSUPP. The file must
  // reach the end of the stretch, as touching mapped pages past the end of a file raises SIGBUS.
  if (reserved != 0 && ftruncate(fd, offset + static_cast<off_t>(bytes)) != 0)
    return PHASE_FAILURE(failure_kind::not_written, name + ": cannot size the file: " + system_message(errno));
  const size_t lead = static_cast<size_t>(offset) % page_size();
  void* base = mmap(nullptr, bytes + lead, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset - static_cast<int64_t>(lead));
  if (base == MAP_FAILED)
    return PHASE_FAILURE(failure_kind::out_of_memory, name + ": cannot map the file: " + system_message(errno));
  base_ = base, length_ = bytes + lead, lead_ = lead, writable_ = true;
  return {};
}

void file_mapping::release() {
  // A shared file mapping's pages are the file's: dropped, they are read
  // again from the file cache, which keeps what was written.
  if (base_) madvise(base_, length_, MADV_DONTNEED);
}

engine_status file_mapping::close() {
  if (!base_) return {};
  engine_status status;
  // munmap reports no write errors, so the pages are synced while still mapped.
  if (writable_ && msync(base_, length_, MS_SYNC) != 0)
    status = PHASE_FAILURE(failure_kind::not_written, name_ + ": writing failed: " + system_message(errno));
  munmap(base_, length_);
  // With base_ null, a second close() and the destructor do nothing.
  base_ = nullptr, length_ = 0, lead_ = 0;
  return status;
}

file_mapping::~file_mapping() {
  // Unmaps without msync, so a write failure goes unreported here; a writer has to call close() to
  // learn of one.
  if (base_) munmap(base_, length_);
}

#endif

engine_status map_rest_of_output(output_file& out, size_t bytes, file_mapping* data) {
  // Flushed first, so that buffered bytes don't remain behind when the mapping takes over after
  // them.
  PHASE_TRY(out.flush());
  return data->map_for_writing(out.descriptor(), out.path(), out.written(), bytes);
}
