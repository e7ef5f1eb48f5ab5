/*
 * Reads and writes phase maps by passing each path to the reader or writer its extension selects,
 * and makes a grey PNG preview. Headerless files take their shape from the caller; for the other
 * formats a given shape only checks what was read. Failures return false and put a message in
 * *error.
 */
#include "cli/phase_files.h"

#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "host/raw_file.h"

bool is_raw_format(const std::string& path) {
  const std::string ext = file_extension(path);
  return ext == ".bin" || ext == ".raw";
}

bool is_phase_format(const std::string& path) {
  const std::string ext = file_extension(path);
  return ext == ".npy" || ext == ".tif" || ext == ".tiff" || is_raw_format(path);
}

bool load_phase_map(const std::string& path, int rows, int cols, raw_order order, float_image* image,
                    std::string* error) {
  const std::string ext = file_extension(path);
  if (is_raw_format(path)) {
    if (rows <= 0 || cols <= 0) {
      *error = path + ": a headerless " + ext + " file needs --shape ROWSxCOLS";
      return false;
    }
    return load_raw(path, rows, cols, order, image, error);
  }
  // An extension that is neither .npy nor raw ends at the TIFF reader; is_phase_format is the test
  // for unknown ones.
  const bool loaded = ext == ".npy" ? load_npy(path, image, error) : load_tiff(path, image, error);
  if (loaded && rows > 0 && (image->rows != rows || image->cols != cols)) {
    *error = path + ": the map is " + std::to_string(image->rows) + "x" + std::to_string(image->cols) +
             ", not the " + std::to_string(rows) + "x" + std::to_string(cols) + " given by --shape";
    return false;
  }
  return loaded;
}

bool save_phase_map(const std::string& path, const float_image& image, raw_order order, std::string* error) {
  const std::string ext = file_extension(path);
  if (ext == ".npy") return save_npy(path, image, error);
  if (ext == ".tif" || ext == ".tiff") return save_tiff(path, image, error);
  // What the tests above did not match is written without a header.
  return save_raw(path, image, order, error);
}

bool save_preview_png(const std::string& path, const float_image& image, std::string* error) {
  // Starting from the infinities lets the first finite pixel set both ends. Infinite pixels are
  // left out, or they would flatten the scale.
  float lo = INFINITY, hi = -INFINITY;
  for (float v : image.data)
    if (std::isfinite(v)) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
  cv::Mat grey(image.rows, image.cols, CV_8U);
  for (int r = 0; r < image.rows; ++r)
    for (int c = 0; c < image.cols; ++c) {
      const float v = image.data[static_cast<size_t>(r) * image.cols + c];
      double level = 0;
      // With lo 2 and hi 6, a pixel of 3 gets 63.75, stored as 64. A flat map has hi equal to lo
      // and would divide by zero, so its finite pixels become 255 instead.
      if (std::isfinite(v)) level = hi > lo ? 255.0 * (v - lo) / (hi - lo) : 255.0;
      grey.at<uchar>(r, c) = cv::saturate_cast<uchar>(level);
    }
  std::vector<uchar> png;
  if (!cv::imencode(".png", grey, png)) {
    *error = path + ": PNG encoding failed";
    return false;
  }
  return write_file_atomic(path, png.data(), png.size(), error);
}

bool folder_exists_for(const std::string& path, std::string* error) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A bare file name has an empty parent and means the current folder. With an error_code, a
  // failed lookup gives false and throws nothing.
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return true;
  *error = path + ": the folder " + folder.string() + " does not exist";
  return false;
}
