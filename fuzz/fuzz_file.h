#pragma once
// The readers take paths: each input is written to a file of this process's
// own, with the extension the reader expects.
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

inline std::string fuzz_file(const uint8_t* data, size_t size, const char* extension) {
  static const std::string path = "/tmp/phase_fuzz_" + std::to_string(getpid()) + extension;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}
