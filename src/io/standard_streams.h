#pragma once
// "-" for a file: the input read from standard input, the output written to
// standard output, as a .npy either way (a pipe has no extension to go by).
#include <string>

inline bool is_standard_stream(const std::string& path) { return path == "-"; }

// How messages name a file: its path, or the stream "-" stands for.
inline std::string file_name_for_messages(const std::string& path, bool output) {
  return is_standard_stream(path) ? (output ? "standard output" : "standard input") : path;
}
