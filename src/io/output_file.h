#pragma once
// An output written through a temporary file in its folder and renamed into
// place, so that a failed write never leaves a partial file under the final
// name; an output never placed is removed. The temporary file has a name of
// its own (created exclusively, never through a link), so that no file of
// the user's, no planted link and no second run writing the same output is
// touched.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/status.h"

class output_file {
 public:
  // "-" is standard output: the bytes are kept until place() writes them
  // there, so that a run that fails writes nothing.
  explicit output_file(const std::string& path);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  // The status of opening the temporary file; check it before writing.
  const engine_status& status() const { return status_; }
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_; }
  FILE* stream() { return file_; }
  // Writes bytes; the first failure is kept and returned by finish().
  void write(const void* data, size_t bytes);
  // Flushes what was written to the temporary file, for a caller that then
  // maps the rest of it (descriptor(), at written()); fails for a pipe.
  engine_status flush();
  int descriptor() const;
  int64_t written() const;
  // Closes the temporary file and reports the first failure of its writing
  // (the file is then removed).
  engine_status finish();
  // Renames the finished file into place. Without replace, an existing file
  // at the path is a failure and stays as it was.
  engine_status place(bool replace);
  // finish() and place(true): the whole write of an output that may replace
  // an older one.
  engine_status commit();
  // Removes a file that place() put at the path (a later output of the same
  // run failed); false when there is none.
  bool withdraw();

 private:
  std::string path_, name_, temp_;  // name_: as messages name the path
  FILE* file_ = nullptr;
  bool to_pipe_ = false;
  std::vector<unsigned char> piped_;
  engine_status status_;
  bool finished_ = false;
  bool placed_ = false;
  int slot_ = -1;  // in the table of files a signal removes
};

// The whole write of an output that may replace an older one: write(out)
// fills and finishes a new output_file of path, which is then put in place.
template <class Write>
engine_status save_through(const std::string& path, Write write) {
  output_file out(path);
  PHASE_TRY(write(out));
  return out.commit();
}

// Writes a rows x cols row-major float array as headerless little-endian
// float32 in column-major order (the format of the fixed program's files).
engine_status write_colmajor_floats(const std::string& path, const float* rowmajor, int rows, int cols);
engine_status write_colmajor_floats(output_file& out, const float* rowmajor, int rows, int cols);

// Checks that the folder of path exists, so that the file can be created.
engine_status folder_exists_for(const std::string& path);

// Removes every temporary file that an output_file of this process holds
// open. Safe to call from a signal handler: it only unlinks.
void remove_pending_outputs();
