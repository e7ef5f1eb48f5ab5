#pragma once
#include <cstddef>
#include <string>

// Writes the bytes to a temporary file beside path and renames it into place,
// so that a failed write never leaves a partial file under the final name.
bool write_file_atomic(const std::string& path, const void* data, size_t bytes, std::string* error);

// Writes a rows x cols row-major float array as headerless little-endian
// float32 in column-major order (the format of the program's input files).
bool write_colmajor_floats(const std::string& path, const float* rowmajor, int rows, int cols,
                           std::string* error);

// Reads a whole file into memory. Fails with a message naming the file.
bool read_whole_file(const std::string& path, std::string* bytes, std::string* error);
