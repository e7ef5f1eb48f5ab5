#pragma once
// Small helpers shared by the tests: scratch folders, files, phase comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <random>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace test_support {

// A fresh folder under the system's temp directory, removed with the object.
class scratch_dir {
 public:
  scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs of the suite at once (a CI run beside a
    // developer's) out of each other's folders.
#ifdef _WIN32
    const long pid = _getpid();
#else
    const long pid = static_cast<long>(getpid());
#endif
    std::string name = std::string("phase_unwrap_") + (info ? info->test_suite_name() : "test") + "_" +
                       (info ? info->name() : "x") + "_" + std::to_string(pid);
    for (char& c : name)
      if (c == '/' || c == '\\') c = '_';
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }
  // The temporary files of outputs left in the folder (there should be none).
  std::vector<std::string> leftover_temporaries() const {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".unwrap-", 0) == 0) left.push_back(name);
    }
    return left;
  }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::string& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// The bytes of a version 1 .npy file: its header dictionary and its data.
inline std::string npy_bytes(const std::string& dict, const std::string& payload) {
  std::string header = dict;
  header.append(63 - (10 + header.size()) % 64, ' ');
  header.push_back('\n');
  std::string b("\x93NUMPY\x01\x00", 8);
  b.push_back(static_cast<char>(header.size() & 0xff));
  b.push_back(static_cast<char>(header.size() >> 8));
  return b + header + payload;
}

inline void write_floats(const std::string& path, const std::vector<float>& v) {
  write_bytes(path, v.data(), v.size() * sizeof(float));
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<float> read_floats(const std::string& path) {
  const std::string bytes = read_text(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// Row-major copy of a column-major rows x cols array.
inline std::vector<float> colmajor_to_rowmajor(const std::vector<float>& c, int rows, int cols) {
  std::vector<float> r(c.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) r[static_cast<size_t>(y) * cols + x] = c[y + static_cast<size_t>(x) * rows];
  return r;
}

// phase plus Gaussian noise of sigma, drawn by mt19937 from seed in pixel order.
inline std::vector<float> with_noise(const std::vector<float>& phase, float sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, sigma);
  std::vector<float> noisy = phase;
  for (float& v : noisy) v += noise(rng);
  return noisy;
}

// The first pixel whose result is not a whole number of turns (to within
// `tolerance` turns) from its input, a NaN one included; result.size() where
// every one is.
inline size_t first_off_whole_turns(const std::vector<float>& result, const std::vector<float>& input,
                                    double tolerance = 1e-3) {
  for (size_t i = 0; i < result.size(); ++i) {
    const double turns = (static_cast<double>(result[i]) - input[i]) / 6.283185307179586;
    if (!(std::fabs(turns - std::round(turns)) <= tolerance)) return i;
  }
  return result.size();
}

// Fraction of pixels whose result equals the truth up to the one multiple of
// 2*pi that fits most pixels (a constant offset is normal for unwrapping).
// NaN pixels in the truth are left out.
inline double fraction_congruent(const std::vector<float>& result, const std::vector<float>& truth,
                                 double tolerance = 0.5) {
  const double two_pi = 6.283185307179586;
  std::vector<long> offsets;
  for (size_t i = 0; i < truth.size(); ++i)
    if (std::isfinite(truth[i]) && std::isfinite(result[i]))
      offsets.push_back(std::lround((static_cast<double>(result[i]) - truth[i]) / two_pi));
  if (offsets.empty()) return 0.0;
  std::sort(offsets.begin(), offsets.end());
  const long k = offsets[offsets.size() / 2];
  size_t valid = 0, good = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    if (!std::isfinite(truth[i])) continue;
    ++valid;
    if (std::isfinite(result[i]) && std::fabs(result[i] - truth[i] - k * two_pi) < tolerance) ++good;
  }
  return static_cast<double>(good) / valid;
}

}  // namespace test_support
