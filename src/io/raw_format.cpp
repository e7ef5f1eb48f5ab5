// Headerless little-endian float32 files of a given shape, in row-major or
// column-major element order.
#include "io/raw_format.h"

#include <algorithm>
#include <vector>

#include "core/layout_convert.h"
#include "io/input_file.h"
#include "io/output_file.h"

engine_status load_raw(const std::string& path, int rows, int cols, raw_order order, float_image* image) {
  input_file in(path);
  PHASE_TRY(in.status());
  // Widened before multiplying: 30,000 x 30,000 floats take 3.6 billion bytes, beyond an int. The
  // size must match exactly, so a longer file is refused too, before the image gets its storage.
  const int64_t needed = int64_t{rows} * cols * 4;
  if (in.size() != needed)
    return PHASE_FAILURE(failure_kind::bad_input, path + ": holds " + std::to_string(in.size()) + " bytes; " +
                                                      std::to_string(rows) + " x " + std::to_string(cols) +
                                                      " float32 needs " + std::to_string(needed) +
                                                      (in.size() < needed ? " (truncated)" : ""));
  PHASE_TRY(set_image_shape(path, rows, cols, image));
  float* dst = image->data.data();
  // The file's order is already the image's, so one read fills it without a buffer.
  if (order == raw_order::row_major) return in.read(dst, image->data.size() * sizeof(float));
  // Column-major: a few whole columns at a time, scattered into place.
  const int block = std::max(1, std::min(cols, static_cast<int>((size_t{1} << 16) / rows)));
  // A block holds about 2^16 floats: 1,000 rows give 65 columns. More than 65,536 rows would give
  // 0, hence the floor of 1. rows is a divisor and must be positive, which load_phase_map checks.
  std::vector<float> columns(static_cast<size_t>(rows) * block);
  // The last block may be short: 200 columns in blocks of 65 are read as 65, 65, 65 and 5.
  for (int c0 = 0; c0 < cols; c0 += block) {
    const int n = std::min(block, cols - c0);
    PHASE_TRY(in.read(columns.data(), sizeof(float) * static_cast<size_t>(rows) * n));
    // Column c of the block lands at c0 + c in each row, rows being cols floats apart.
    colmajor_to_rowmajor(columns.data(), rows, n, dst + c0, cols);
  }
  return {};
}

engine_status write_raw(output_file& out, const float_image& image, raw_order order, const float* values) {
  const float* const base = values ? values : image.data.data();
  if (image.frames > 1)
    return PHASE_FAILURE(failure_kind::bad_input, out.path() + ": a stack of " + std::to_string(image.frames) +
                                                      " frames needs a .npy or .tif output; a headerless file holds "
                                                      "one map");
  if (order == raw_order::col_major) return write_colmajor_floats(out, base, image.rows, image.cols);
  PHASE_TRY(out.status());
  // Sized from the shape and not from image.data, which may be empty when values holds the pixels.
  out.write(base, image.frame_size() * sizeof(float));
  return out.finish();
}

engine_status write_raw_labels(output_file& out, const label_image& labels, raw_order order) {
  if (labels.frames > 1)
    return PHASE_FAILURE(failure_kind::bad_input, out.path() + ": a stack of " + std::to_string(labels.frames) +
                                                      " frames needs a .npy or .tif output; a headerless file holds "
                                                      "one map");
  PHASE_TRY(out.status());
  if (order == raw_order::row_major) {
    out.write(labels.data.data(), labels.data.size() * sizeof(uint32_t));
    return out.finish();
  }
  // One column is gathered at a time, so the extra memory stays at one value per row.
  std::vector<uint32_t> column(static_cast<size_t>(labels.rows));
  for (int c = 0; c < labels.cols; ++c) {
    // A 2x3 map stored as 0 1 2 3 4 5 is written as 0 3 1 4 2 5.
    for (int r = 0; r < labels.rows; ++r) column[r] = labels.data[static_cast<size_t>(r) * labels.cols + c];
    out.write(column.data(), column.size() * sizeof(uint32_t));
  }
  return out.finish();
}

engine_status save_raw(const std::string& path, const float_image& image, raw_order order) {
  return save_through(path, [&](output_file& out) { return write_raw(out, image, order); });
}
