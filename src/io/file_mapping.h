#pragma once
// A stretch of a file mapped into memory, so that a map larger than the
// memory given to a run is read and written a window at a time: the pages
// touched come in from the file, and release() lets them all go again
// (those written stay in the system's file cache until it writes them
// back). Where the system maps no files (Windows here), opening says so
// without failing, and the caller reads the file whole as before.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/status.h"

class output_file;

class file_mapping {
 public:
  file_mapping() = default;
  ~file_mapping();
  file_mapping(const file_mapping&) = delete;
  file_mapping& operator=(const file_mapping&) = delete;

  // Whether this system maps files at all.
  static bool supported();
  // Maps bytes [offset, offset + bytes) of the file at path to be read.
  // name: the file as messages give it.
  engine_status map_for_reading(const std::string& path, const std::string& name, int64_t offset, size_t bytes);
  // Reserves [offset, offset + bytes) of the open file fd on its disk (so
  // that a full disk fails here, not as a fault while writing) and maps it
  // to be read and written; what is written goes to the file.
  engine_status map_for_writing(int fd, const std::string& name, int64_t offset, size_t bytes);

  bool mapped() const { return base_ != nullptr; }
  const void* data() const { return static_cast<const char*>(base_) + lead_; }
  void* data() { return static_cast<char*>(base_) + lead_; }
  // Lets every page go; they come in again from the file as they are read.
  // Safe while other threads read or write the mapping.
  void release();
  // Writes what was written back to the file, unmaps it and reports a
  // failure of the writing; a mapping for reading is just unmapped.
  engine_status close();

 private:
  void* base_ = nullptr;  // page-aligned start of the mapping
  size_t length_ = 0;     // of the mapping, from base_
  size_t lead_ = 0;       // from base_ to the stretch asked for
  bool writable_ = false;
  std::string name_;
};

// Maps `bytes` of out's temporary file for writing into *data, after what
// has been written to it so far (map_for_writing).
engine_status map_rest_of_output(output_file& out, size_t bytes, file_mapping* data);
