// .npy files: version 1 to 3 headers, little-endian floats, integers or
// bools, C or Fortran order, two dimensions (a map) or three (a stack of
// frames, frame first). Written as float32 in C order.
#include "io/npy_format.h"

#include "io/standard_streams.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "core/layout_convert.h"
#include "core/phase_math.h"
#include "core/side_by_side.h"
#include "io/input_file.h"
#include "io/output_file.h"

namespace {

constexpr char kNpyMagic[] = "\x93NUMPY";
constexpr size_t kNpyMagicSize = 6;
// Elements converted per piece when the file's layout is not the image's.
constexpr size_t kPieceElements = size_t{1} << 16;
// The same where threads convert each piece side by side.
constexpr size_t kParallelPieceElements = size_t{1} << 22;

// Value of key in a .npy header dictionary, as the raw text after the colon.
bool npy_field(const std::string& header, const std::string& key, std::string* value) {
  const std::string quoted = "'" + key + "'";
  size_t at = header.find(quoted);
  if (at == std::string::npos) return false;
  at = header.find(':', at + quoted.size());
  if (at == std::string::npos) return false;
  *value = header.substr(at + 1);
  return true;
}

bool parse_npy_header(const std::string& header, std::string* descr, bool* fortran, std::vector<int64_t>* shape) {
  std::string text;
  if (!npy_field(header, "descr", &text)) return false;
  const size_t q1 = text.find('\'');
  const size_t q2 = q1 == std::string::npos ? q1 : text.find('\'', q1 + 1);
  if (q2 == std::string::npos) return false;
  *descr = text.substr(q1 + 1, q2 - q1 - 1);

  if (!npy_field(header, "fortran_order", &text)) return false;
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return false;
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
  while (pos < dims.size()) {
    while (pos < dims.size() && (dims[pos] == ' ' || dims[pos] == ',')) ++pos;
    if (pos >= dims.size()) break;
    if (!std::isdigit(static_cast<unsigned char>(dims[pos]))) return false;
    int64_t value = 0;
    while (pos < dims.size() && std::isdigit(static_cast<unsigned char>(dims[pos]))) {
      value = value * 10 + (dims[pos] - '0');
      if (value > (int64_t{1} << 40)) return false;
      ++pos;
    }
    shape->push_back(value);
  }
  return true;
}

// The element types a map, a mask or a weights file may hold: floats,
// integers and bools, little-endian (or of one byte). Every value is
// converted to float32; for a mask, nonzero means valid.
struct npy_dtype {
  const char* descr;
  char kind;  // 'f' float, 'c' complex, 'i' signed, 'u' unsigned or bool
  size_t size;
};

const npy_dtype kDtypes[] = {
    {"<f4", 'f', 4}, {"<f8", 'f', 8}, {"<c8", 'c', 8}, {"<c16", 'c', 16}, {"|b1", 'u', 1},
    {"|u1", 'u', 1}, {"|i1", 'i', 1}, {"<u2", 'u', 2}, {"<i2", 'i', 2},  {"<u4", 'u', 4},
    {"<i4", 'i', 4}, {"<u8", 'u', 8}, {"<i8", 'i', 8},
};

const npy_dtype* find_dtype(const std::string& descr) {
  for (const npy_dtype& d : kDtypes)
    if (descr == d.descr) return &d;
  return nullptr;
}

float to_float(const npy_dtype& d, const unsigned char* bytes) {
  if (d.kind == 'c') {
    if (d.size == 8) {
      float parts[2];
      std::memcpy(parts, bytes, 8);
      return phase_of_complex(parts[0], parts[1]);
    }
    double parts[2];
    std::memcpy(parts, bytes, 16);
    return phase_of_complex(parts[0], parts[1]);
  }
  if (d.kind == 'f') {
    if (d.size == 4) {
      float v;
      std::memcpy(&v, bytes, 4);
      return v;
    }
    double v;
    std::memcpy(&v, bytes, 8);
    return static_cast<float>(v);
  }
  uint64_t u = 0;
  for (size_t i = 0; i < d.size; ++i) u |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  if (d.kind == 'u') return static_cast<float>(u);
  const int shift = static_cast<int>(64 - 8 * d.size);  // sign-extend from the element's width
  return static_cast<float>(static_cast<int64_t>(u << shift) >> shift);
}

uint32_t read_le(const unsigned char* bytes, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

// What a .npy header says of its array, each part checked against the
// file: its dtype, its order, its shape (frames, rows, cols; frames 1 for
// a map) and where its data starts.
struct npy_layout {
  std::string descr;
  const npy_dtype* dtype = nullptr;
  bool fortran = false;
  bool stack = false;
  std::vector<int64_t> shape;
  int64_t data_start = 0;
};

// Reads and checks the header of the .npy file open in `in`, leaving it at
// the data; name: the file as messages give it.
engine_status read_npy_layout(const std::string& name, input_file& in, npy_layout* layout) {
  unsigned char preamble[12] = {};
  const int64_t size = in.size();
  if (size < 10 || !in.read(preamble, 10).ok() || std::memcmp(preamble, kNpyMagic, kNpyMagicSize) != 0)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": not a .npy file (no NUMPY magic)");
  const int major = preamble[6];
  if (major < 1 || major > 3)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": unsupported .npy version " + std::to_string(major));
  const int length_size = major == 1 ? 2 : 4;
  if (length_size == 4 && (size < 12 || !in.read(preamble + 10, 2).ok()))
    return PHASE_FAILURE(failure_kind::bad_input, name + ": truncated .npy header");
  const size_t header_len = read_le(preamble + 8, length_size);
  const int64_t data_start = 8 + length_size + static_cast<int64_t>(header_len);
  if (data_start > size) return PHASE_FAILURE(failure_kind::bad_input, name + ": truncated .npy header");
  std::string header(header_len, '\0');
  PHASE_TRY(in.read(&header[0], header_len));

  std::string& descr = layout->descr;
  bool& fortran = layout->fortran;
  std::vector<int64_t>& shape = layout->shape;
  if (!parse_npy_header(header, &descr, &fortran, &shape))
    return PHASE_FAILURE(failure_kind::bad_input, name + ": malformed .npy header");
  const npy_dtype* dtype = find_dtype(descr);
  if (!dtype)
    return PHASE_FAILURE(failure_kind::bad_input,
                         name + ": unsupported dtype '" + descr +
                             "'; needs a little-endian float ('<f4', '<f8'), a complex ('<c8', '<c16'), an integer or a bool array");
  const size_t item = dtype->size;
  if (shape.size() != 2 && shape.size() != 3)
    return PHASE_FAILURE(failure_kind::bad_input, name + ": the array has " + std::to_string(shape.size()) +
                                                      " dimensions; needs 2 (rows, cols) or 3 (frames, rows, cols)");
  const bool stack = shape.size() == 3;
  if (!stack) shape.insert(shape.begin(), 1);
  // The size check comes before the allocation, so that a bad header never
  // asks for memory the file does not hold.
  const int64_t available = size - data_start;
  const int64_t limit = int64_t{1} << 31;
  if (shape[0] > 0 && shape[1] > 0 && shape[2] > 0 && shape[0] <= limit && shape[1] <= limit && shape[2] <= limit &&
      static_cast<double>(shape[0]) * shape[1] * shape[2] * item < 9.0e18) {
    const int64_t needed = shape[0] * shape[1] * shape[2] * static_cast<int64_t>(item);
    const std::string dims = (stack ? std::to_string(shape[0]) + " x " : std::string()) + std::to_string(shape[1]) +
                             " x " + std::to_string(shape[2]);
    if (available != needed)
      return PHASE_FAILURE(failure_kind::bad_input, name + ": holds " + std::to_string(available) +
                                                        " data bytes; its shape " + dims + " needs " +
                                                        std::to_string(needed) + (available < needed ? " (truncated)" : ""));
  }
  layout->dtype = dtype, layout->stack = stack, layout->data_start = data_start;
  return {};
}

// Reads the array's data from in, at its start, into dst (its frames x rows
// x cols values as float32, row-major frames), converted piece by piece, in
// parts side by side on `threads`; piece_done (empty: none) is called after
// each piece with the values in it.
engine_status read_npy_data(input_file& in, const npy_layout& layout, float* dst, int threads,
                            const std::function<void(size_t)>& piece_done) {
  const npy_dtype* dtype = layout.dtype;
  const bool fortran = layout.fortran;
  const size_t item = dtype->size;
  const int frames = static_cast<int>(layout.shape[0]), rows = static_cast<int>(layout.shape[1]);
  const int cols = static_cast<int>(layout.shape[2]);
  const size_t count = static_cast<size_t>(frames) * rows * cols;
  if (dtype->kind == 'f' && item == 4 && !fortran) return in.read(dst, count * 4);

  // Converted piece by piece: every other type to float32, and Fortran order
  // to the image's row-major frames. In Fortran order the frame index runs
  // fastest, then the row, then the column; a piece holds whole columns.
  // With threads, the pieces are larger and converted in parts side by
  // side: a 16384 x 16384 interferogram's phase took 6 s on one thread.
  const size_t column = static_cast<size_t>(rows) * frames;
  const size_t elements = threads > 1 ? kParallelPieceElements : kPieceElements;
  const size_t piece = fortran ? std::max<size_t>(1, elements / column) * column : elements;
  std::vector<unsigned char> raw(piece * item);
  std::vector<float> values(piece);
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(piece, count - done);
    PHASE_TRY(in.read(raw.data(), n * item));
    const int parts = parts_side_by_side(threads, n >= 2 * kPieceElements, threads, static_cast<int>(n / kPieceElements));
    run_parts_side_by_side(threads, parts, [&](int part) {
      for (size_t k = n * part / parts; k < n * (part + 1) / parts; ++k) values[k] = to_float(*dtype, raw.data() + item * k);
    });
    if (fortran && frames == 1) {
      colmajor_to_rowmajor(values.data(), rows, static_cast<int>(n / rows), dst + done / rows, cols);
    } else if (fortran) {
      const size_t frame = static_cast<size_t>(rows) * cols;
      for (size_t k = 0; k < n; ++k) {
        const size_t i = done + k;
        const size_t f = i % frames, r = (i / frames) % rows, c = i / column;
        dst[f * frame + r * cols + c] = values[k];
      }
    } else {
      std::memcpy(dst + done, values.data(), n * 4);
    }
    done += n;
    if (piece_done) piece_done(n);
  }
  return {};
}

}  // namespace

engine_status load_npy(const std::string& path, float_image* image, const image_destination* to) {
  const std::string name = file_name_for_messages(path, false);
  input_file in(path);
  PHASE_TRY(in.status());
  npy_layout layout;
  PHASE_TRY(read_npy_layout(name, in, &layout));
  const npy_dtype* dtype = layout.dtype;
  const std::string& descr = layout.descr;
  const bool stack = layout.stack;
  const std::vector<int64_t>& shape = layout.shape;
  const size_t item = dtype->size;
  float* values = nullptr;
  PHASE_TRY(make_room(name, shape[1], shape[2], shape[0], image, to, &values));
  image->stack = stack;
  image->complex_phase = dtype->kind == 'c';
  if (dtype->kind != 'f' && dtype->kind != 'c')
    image->integer_max = descr == "|b1" ? 1.0
                         : dtype->kind == 'u' ? std::ldexp(1.0, static_cast<int>(8 * item)) - 1.0
                                              : std::ldexp(1.0, static_cast<int>(8 * item) - 1) - 1.0;

  return read_npy_data(in, layout, values, conversion_threads(to), [&](size_t n) { piece_done(to, n); });
}

namespace {

// The header of an array of one dtype in C order: frames x rows x cols
// (2-D where not a stack), written to out.
engine_status write_npy_header(output_file& out, const char* descr, int frames, bool stack, int rows, int cols) {
  const std::string leading = stack ? std::to_string(frames) + ", " : std::string();
  std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" + leading +
                       std::to_string(rows) + ", " + std::to_string(cols) + "), }";
  // Pad with spaces so that the data starts on a 64-byte boundary.
  const size_t preamble = kNpyMagicSize + 2 + 2;
  header.append(63 - (preamble + header.size()) % 64, ' ');
  header.push_back('\n');
  std::string start(kNpyMagic, kNpyMagicSize);
  start.push_back('\x01');
  start.push_back('\x00');
  start.push_back(static_cast<char>(header.size() & 0xff));
  start.push_back(static_cast<char>(header.size() >> 8));
  start += header;
  PHASE_TRY(out.status());
  out.write(start.data(), start.size());
  return {};
}

// The same array with its bytes from data, and out finished.
engine_status write_npy_array(output_file& out, const char* descr, int frames, bool stack, int rows, int cols,
                              const void* data, size_t bytes) {
  PHASE_TRY(write_npy_header(out, descr, frames, stack, rows, cols));
  out.write(data, bytes);
  return out.finish();
}

}  // namespace

engine_status write_npy(output_file& out, const float_image& image, const float* values) {
  return write_npy_array(out, "<f4", image.frames, image.stack, image.rows, image.cols,
                         values ? values : image.data.data(), image.frame_size() * image.frames * sizeof(float));
}

engine_status write_npy_labels(output_file& out, const label_image& labels) {
  return write_npy_array(out, "<u4", labels.frames, labels.stack, labels.rows, labels.cols, labels.data.data(),
                         labels.data.size() * sizeof(uint32_t));
}

engine_status save_npy(const std::string& path, const float_image& image) {
  return save_through(path, [&](output_file& out) { return write_npy(out, image); });
}

engine_status map_npy_in_place(const std::string& path, float_image* header, file_mapping* data, bool* mapped) {
  *mapped = false;
  if (is_standard_stream(path) || !file_mapping::supported()) return {};
  const std::string name = file_name_for_messages(path, false);
  npy_layout layout;
  {
    input_file in(path);
    PHASE_TRY(in.status());
    PHASE_TRY(read_npy_layout(name, in, &layout));
  }
  if (layout.descr != "<f4" || layout.fortran) return {};
  const std::vector<int64_t>& shape = layout.shape;
  PHASE_TRY(check_image_shape(name, shape[1], shape[2], shape[0]));
  header->frames = static_cast<int>(shape[0]), header->rows = static_cast<int>(shape[1]);
  header->cols = static_cast<int>(shape[2]), header->stack = layout.stack;
  const size_t bytes = sizeof(float) * static_cast<size_t>(shape[0]) * shape[1] * shape[2];
  PHASE_TRY(data->map_for_reading(path, name, layout.data_start, bytes));
  *mapped = true;
  return {};
}

engine_status map_npy_output(output_file& out, int frames, bool stack, int rows, int cols, file_mapping* data) {
  PHASE_TRY(write_npy_header(out, "<f4", frames, stack, rows, cols));
  return map_rest_of_output(out, sizeof(float) * static_cast<size_t>(frames) * rows * cols, data);
}
