/*
 * Converts between three file formats and the row-major float_image. The loaders read the whole
 * file into memory, check its format, let set_shape validate the size and allocate, and then copy
 * the elements into row-major places. A failure returns false with a message that starts with the
 * path. A byte count that does not match is found after set_shape, so the image may already be
 * resized and zero-filled; callers must go by the return value. The savers hand finished bytes to
 * the file writers, which replace the target by a rename.
 */
#include "host/array_io.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <opencv2/imgcodecs.hpp>

#include "host/raw_file.h"

namespace {

// The escape ends after one byte because N is not a hex digit. The size below leaves out the
// literal's terminating zero.
constexpr char kNpyMagic[] = "\x93NUMPY";
constexpr size_t kNpyMagicSize = 6;

// Largest element count a float_image holds: rows and cols are int and
// indices are computed in size_t.
constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

// Value of key in a .npy header dictionary, as the raw text after the colon.
bool npy_field(const std::string& header, const std::string& key, std::string* value) {
  // The quotes are part of the search, so a key does not match inside a longer name. The value
  // runs to the end of the header, and the caller cuts out its own part.
  const std::string quoted = "'" + key + "'";
  size_t at = header.find(quoted);
  if (at == std::string::npos) return false;
  at = header.find(':', at + quoted.size());
  if (at == std::string::npos) return false;
  *value = header.substr(at + 1);
  return true;
}

// Each key is searched from the start of the header, so their order in the dictionary does not
// matter. On false the outputs may be partly filled.
bool parse_npy_header(const std::string& header, std::string* descr, bool* fortran,
                      std::vector<int64_t>* shape) {
  std::string text;
  if (!npy_field(header, "descr", &text)) return false;
  const size_t q1 = text.find('\'');
  // A missing opening quote makes q2 npos too, so one test covers both. A structured type such as
  // [('a', '<f4')] yields "a", which the caller rejects as an unsupported dtype.
  const size_t q2 = q1 == std::string::npos ? q1 : text.find('\'', q1 + 1);
  if (q2 == std::string::npos) return false;
  *descr = text.substr(q1 + 1, q2 - q1 - 1);

  if (!npy_field(header, "fortran_order", &text)) return false;
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return false;
  // Compares just the leading characters, since the rest of the dictionary follows the word.
  if (text.compare(start, 4, "True") == 0)
    *fortran = true;
  else if (text.compare(start, 5, "False") == 0)
    *fortran = false;
  else
    return false;

  if (!npy_field(header, "shape", &text)) return false;
  const size_t open = text.find('(');
  const size_t close = text.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  shape->clear();
  const std::string dims = text.substr(open + 1, close - open - 1);
  size_t pos = 0;
  // Takes runs of digits separated by spaces or commas: "512, 640" gives {512, 640}, "5," gives
  // {5}, and empty parentheses give an empty shape, which load_npy refuses for its dimension
  // count.
  while (pos < dims.size()) {
    while (pos < dims.size() && (dims[pos] == ' ' || dims[pos] == ',')) ++pos;
    if (pos >= dims.size()) break;
    if (!std::isdigit(static_cast<unsigned char>(dims[pos]))) return false;
    int64_t value = 0;
    while (pos < dims.size() && std::isdigit(static_cast<unsigned char>(dims[pos]))) {
      value = value * 10 + (dims[pos] - '0');
      // Tested after each digit, so the next multiplication by 10 starts from at most 2^40 and
      // cannot overflow 64 bits.
      if (value > (int64_t{1} << 40)) return false;
      ++pos;
    }
    shape->push_back(value);
  }
  return true;
}

// Builds the number from its highest byte down, whatever the host's byte order: bytes 76 00 (hex)
// give 0x0076 = 118. The caller must have checked that at + size lies within bytes.
uint32_t read_le(const std::string& bytes, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Checks a 2-D shape and sets the image's size; the message names the file.
bool set_shape(const std::string& path, int64_t rows, int64_t cols, float_image* image,
               std::string* error) {
  if (rows <= 0 || cols <= 0) {
    *error = path + ": the array is empty (" + std::to_string(rows) + " x " + std::to_string(cols) + ")";
    return false;
  }
  // Dividing avoids an overflowing product, and cols is positive by now. For 50000 x 50000 the
  // limit is 2147483647 / 50000 = 42949 rows, so the shape is refused. Passing also means that
  // rows and cols each fit an int.
  if (rows > kMaxElements / cols) {
    *error = path + ": the array is too large (" + std::to_string(rows) + " x " + std::to_string(cols) + ")";
    return false;
  }
  image->rows = static_cast<int>(rows);
  image->cols = static_cast<int>(cols);
  image->data.assign(static_cast<size_t>(rows * cols), 0.0f);
  return true;
}

}  // namespace

std::string file_extension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a folder: "run.v2/phase" has no extension, while
  // "run.v2/phase.TIF" gives ".tif".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  // The lambda takes unsigned char because tolower is undefined for negative values, which plain
  // char can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool load_npy(const std::string& path, float_image* image, std::string* error) {
  std::string bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  // Ten bytes cover the magic, two version bytes and the shorter length field, so the reads of
  // bytes[6] and of a two-byte length stay in range.
  if (bytes.size() < kNpyMagicSize + 4 || bytes.compare(0, kNpyMagicSize, kNpyMagic, kNpyMagicSize) != 0) {
    *error = path + ": not a .npy file (no NUMPY magic)";
    return false;
  }
  const int major = static_cast<unsigned char>(bytes[6]);
  // Version 1 stores the header length in two bytes, versions 2 and 3 in four; the next test makes
  // sure that the wider field is present.
  const int length_size = major == 1 ? 2 : 4;
  if (major < 1 || major > 3 || bytes.size() < 8 + static_cast<size_t>(length_size)) {
    *error = path + ": unsupported .npy version " + std::to_string(major);
    return false;
  }
  const size_t header_len = read_le(bytes, 8, length_size);
  // A version 1 file with a header of 118 bytes has its data at 8 + 2 + 118 = 128.
  const size_t data_start = 8 + length_size + header_len;
  if (data_start > bytes.size()) {
    *error = path + ": truncated .npy header";
    return false;
  }
  std::string descr;
  bool fortran = false;
  std::vector<int64_t> shape;
  if (!parse_npy_header(bytes.substr(8 + length_size, header_len), &descr, &fortran, &shape)) {
    *error = path + ": malformed .npy header";
    return false;
  }
  int item = 0;
  if (descr == "<f4")
    item = 4;
  else if (descr == "<f8")
    item = 8;
  else {
    *error = path + ": unsupported dtype '" + descr +
             "'; needs float32 or float64, little-endian ('<f4' or '<f8')";
    return false;
  }
  if (shape.size() != 2) {
    *error = path + ": the array has " + std::to_string(shape.size()) +
             " dimensions; needs exactly 2 (rows, cols)";
    return false;
  }
  // Must come before the size check below, which takes the element count from the allocated data.
  if (!set_shape(path, shape[0], shape[1], image, error)) return false;

  const size_t count = image->data.size();
  const size_t available = bytes.size() - data_start;
  // The match must be exact, so trailing bytes are refused as well as missing ones: 3 x 4 of '<f8'
  // needs 96 bytes. The copy loop relies on this to stay within the buffer.
  if (available != count * item) {
    *error = path + ": holds " + std::to_string(available) + " data bytes; its shape " +
             std::to_string(shape[0]) + " x " + std::to_string(shape[1]) + " needs " +
             std::to_string(count * item) + (available < count * item ? " (truncated)" : "");
    return false;
  }
  const char* data = bytes.data() + data_start;
  for (size_t n = 0; n < count; ++n) {
    // n is the storage index; map it to the row-major index of the element.
    size_t dst = n;
    if (fortran) {
      // In Fortran order the row index runs fastest. With 2 rows and 3 columns, n = 3 is r = 1, c
      // = 1, which goes to 1 * 3 + 1 = 4.
      const size_t r = n % image->rows, c = n / image->rows;
      dst = r * image->cols + c;
    }
    if (item == 4) {
      // memcpy is used because nothing guarantees that the data start is aligned for a float or a
      // double.
      std::memcpy(&image->data[dst], data + 4 * n, 4);
    } else {
      double v;
      std::memcpy(&v, data + 8 * n, 8);
      image->data[dst] = static_cast<float>(v);
    }
  }
  return true;
}

bool load_tiff(const std::string& path, float_image* image, std::string* error) {
  std::string bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  const std::vector<uchar> buffer(bytes.begin(), bytes.end());
  cv::Mat m;
  try {
    // Keeps the stored depth and channels; the default mode would convert the image to 8-bit
    // colour and the type check below could not see what the file holds.
    m = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    // An exception ends up as an empty matrix, so both ways of failing share one message.
    m.release();
  }
  if (m.empty()) {
    *error = path + ": cannot be decoded as a TIFF image";
    return false;
  }
  if (m.type() != CV_32FC1) {
    *error = path + ": the TIFF holds " + std::to_string(m.channels()) + " channel(s) of depth " +
             cv::depthToString(m.depth()) + "; needs one channel of 32-bit floats";
    return false;
  }
  if (!set_shape(path, m.rows, m.cols, image, error)) return false;
  // Copies row by row through ptr, so the row stride of the matrix does not matter.
  for (int r = 0; r < m.rows; ++r)
    std::memcpy(&image->data[static_cast<size_t>(r) * m.cols], m.ptr<float>(r), sizeof(float) * m.cols);
  return true;
}

bool load_raw(const std::string& path, int rows, int cols, raw_order order, float_image* image,
              std::string* error) {
  std::string bytes;
  if (!read_whole_file(path, &bytes, error)) return false;
  if (!set_shape(path, rows, cols, image, error)) return false;
  const size_t needed = image->data.size() * sizeof(float);
  if (bytes.size() != needed) {
    *error = path + ": holds " + std::to_string(bytes.size()) + " bytes; " + std::to_string(rows) +
             " x " + std::to_string(cols) + " float32 needs " + std::to_string(needed) +
             (bytes.size() < needed ? " (truncated)" : "");
    return false;
  }
  // Row-major is the image's own order, so one block copy is enough. Otherwise elements are
  // transposed: in a 2 x 3 file, element (1, 1) moves from index 1 + 1 * 2 = 3 to index 1 * 3 + 1
  // = 4.
  if (order == raw_order::row_major) {
    std::memcpy(image->data.data(), bytes.data(), needed);
  } else {
    const float* src = reinterpret_cast<const float*>(bytes.data());
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < rows; ++r)
        std::memcpy(&image->data[static_cast<size_t>(r) * cols + c], &src[r + static_cast<size_t>(c) * rows], 4);
  }
  return true;
}

bool save_npy(const std::string& path, const float_image& image, std::string* error) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                       std::to_string(image.rows) + ", " + std::to_string(image.cols) + "), }";
  // Pad with spaces so that the data starts on a 64-byte boundary.
  const size_t preamble = kNpyMagicSize + 2 + 2;
  // One place is kept for the newline. For 512 x 640 the text has 63 characters; 10 + 63 = 73
  // leaves 9 over 64, so 54 spaces are added and the data starts at 128.
  header.append(63 - (preamble + header.size()) % 64, ' ');
  header.push_back('\n');
  std::string bytes(kNpyMagic, kNpyMagicSize);
  // Version 1.0, which goes with the two-byte length written next, low byte first. That length
  // counts the padding and the newline, and a header with two int sizes fits it easily.
  bytes.push_back('\x01');
  bytes.push_back('\x00');
  bytes.push_back(static_cast<char>(header.size() & 0xff));
  bytes.push_back(static_cast<char>(header.size() >> 8));
  bytes += header;
  bytes.append(reinterpret_cast<const char*>(image.data.data()), image.data.size() * sizeof(float));
  return write_file_atomic(path, bytes.data(), bytes.size(), error);
}

bool save_tiff(const std::string& path, const float_image& image, std::string* error) {
  // The matrix borrows the image's memory without copying. The const_cast is there because the
  // constructor takes a non-const pointer; encoding just reads the pixels.
  const cv::Mat m(image.rows, image.cols, CV_32F, const_cast<float*>(image.data.data()));
  std::vector<uchar> buffer;
  if (!cv::imencode(".tiff", m, buffer)) {
    *error = path + ": TIFF encoding failed";
    return false;
  }
  return write_file_atomic(path, buffer.data(), buffer.size(), error);
}

bool save_raw(const std::string& path, const float_image& image, raw_order order, std::string* error) {
  if (order == raw_order::col_major)
    return write_colmajor_floats(path, image.data.data(), image.rows, image.cols, error);
  return write_file_atomic(path, image.data.data(), image.data.size() * sizeof(float), error);
}
