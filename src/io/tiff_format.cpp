// TIFF files through libtiff: one channel of floats (32 or 64 bits), complex
// floats (an interferogram, read as its phase) or integers, in strips or
// tiles; every full-resolution page of one shape is a frame of a stack, and
// reduced-resolution pages (a cloud-optimised GeoTIFF's overviews) and
// transparency masks are passed over. Written as 32-bit floats, uncompressed
// in strips, a page a frame.
#include "io/tiff_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/phase_math.h"
#include "io/image_libraries.h"
#include "io/input_file.h"
#include "io/output_file.h"

namespace {

// libtiff reports through handlers; the last error text of this thread is
// kept for the message, and nothing is printed.
thread_local std::string tiff_error_text;

void keep_tiff_error(const char*, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  tiff_error_text = text;
}

void ignore_tiff_warning(const char*, const char*, va_list) {}

void quiet_libtiff(const tiff_calls& t) {
  static const bool set = [&t] {
    t.TIFFSetErrorHandler(keep_tiff_error);
    t.TIFFSetWarningHandler(ignore_tiff_warning);
    return true;
  }();
  (void)set;
  tiff_error_text.clear();
}

struct tiff_closer {
  const tiff_calls& t;
  TIFF* tif;
  ~tiff_closer() {
    if (tif) t.TIFFClose(tif);
  }
};

std::string reason() { return tiff_error_text.empty() ? std::string() : ": " + tiff_error_text; }

}  // namespace

namespace {

// The kind of sample a page holds, and its size in bytes.
struct tiff_sample {
  uint16_t format = SAMPLEFORMAT_UINT;
  uint16_t bits = 0;
  size_t bytes() const { return bits / 8; }
  bool is_float32() const { return format == SAMPLEFORMAT_IEEEFP && bits == 32; }
  bool is_complex() const { return format == SAMPLEFORMAT_COMPLEXIEEEFP; }
  bool supported() const {
    switch (format) {
      case SAMPLEFORMAT_IEEEFP: return bits == 32 || bits == 64;
      case SAMPLEFORMAT_COMPLEXIEEEFP: return bits == 64 || bits == 128;
      case SAMPLEFORMAT_INT:
      case SAMPLEFORMAT_UINT: return bits == 8 || bits == 16 || bits == 32;
      default: return false;
    }
  }
  const char* name() const {
    switch (format) {
      case SAMPLEFORMAT_IEEEFP: return "floats";
      case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex floats";
      case SAMPLEFORMAT_INT: return "signed integers";
      case SAMPLEFORMAT_UINT: return "unsigned integers";
      case SAMPLEFORMAT_COMPLEXINT: return "complex integers";
      default: return "samples of an unknown format";
    }
  }
  // The largest value of an integer sample, by which integer weights are scaled.
  double integer_max() const {
    if (format == SAMPLEFORMAT_UINT) return std::ldexp(1.0, bits) - 1.0;
    if (format == SAMPLEFORMAT_INT) return std::ldexp(1.0, bits - 1) - 1.0;
    return 0.0;
  }
};

// n samples of this kind, in the machine's byte order, as floats: complex
// ones as their phase.
void samples_to_floats(const tiff_sample& kind, const unsigned char* src, size_t n, float* dst) {
  const auto get = [&](auto zero, size_t k) {
    decltype(zero) v;
    std::memcpy(&v, src + k * sizeof v, sizeof v);
    return v;
  };
  for (size_t k = 0; k < n; ++k) {
    switch (kind.format) {
      case SAMPLEFORMAT_IEEEFP:
        dst[k] = kind.bits == 32 ? get(0.0f, k) : static_cast<float>(get(0.0, k));
        break;
      case SAMPLEFORMAT_COMPLEXIEEEFP:
        dst[k] = kind.bits == 64 ? phase_of_complex(get(0.0f, 2 * k), get(0.0f, 2 * k + 1))
                                 : phase_of_complex(get(0.0, 2 * k), get(0.0, 2 * k + 1));
        break;
      case SAMPLEFORMAT_INT:
        dst[k] = kind.bits == 8    ? static_cast<float>(get(int8_t{0}, k))
                 : kind.bits == 16 ? static_cast<float>(get(int16_t{0}, k))
                                   : static_cast<float>(get(int32_t{0}, k));
        break;
      default:
        dst[k] = kind.bits == 8    ? static_cast<float>(get(uint8_t{0}, k))
                 : kind.bits == 16 ? static_cast<float>(get(uint16_t{0}, k))
                                   : static_cast<float>(get(uint32_t{0}, k));
        break;
    }
  }
}

// Whether the current page is a reduced-resolution copy of another (an
// overview) or a transparency mask, and no frame of its own.
bool is_auxiliary_page(const tiff_calls& t, TIFF* tif) {
  uint32_t subfile = 0;
  t.TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &subfile);
  return (subfile & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) != 0;
}

// Checks the current page's layout and returns its shape and sample kind.
engine_status page_shape(const tiff_calls& t, const std::string& path, TIFF* tif, int page, uint32_t* width,
                         uint32_t* height, tiff_sample* sample) {
  uint16_t samples = 1;
  *width = *height = 0;
  *sample = tiff_sample();
  t.TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width);
  t.TIFFGetField(tif, TIFFTAG_IMAGELENGTH, height);
  t.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  t.TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &sample->bits);
  t.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample->format);
  if (samples != 1 || !sample->supported()) {
    const std::string where = page > 0 ? " page " + std::to_string(page + 1) : std::string();
    return PHASE_FAILURE(failure_kind::bad_input,
                         path + ": the TIFF" + where + " holds " + std::to_string(samples) + " channel(s) of " +
                             std::to_string(sample->bits) + "-bit " + sample->name() +
                             "; needs one channel of floats (32 or 64 bits), complex floats or integers");
  }
  return {};
}

// Reads the current page into dst (height rows of width floats): float32
// straight into its rows, every other kind through a buffer of its bytes.
bool read_page(const tiff_calls& t, TIFF* tif, uint32_t width, uint32_t height, const tiff_sample& sample,
               float* dst, const image_destination* to) {
  const size_t item = sample.bytes();
  if (!t.TIFFIsTiled(tif)) {
    std::vector<unsigned char> line(sample.is_float32() ? 0 : static_cast<size_t>(width) * item);
    for (uint32_t r = 0; r < height; ++r) {
      float* row = dst + static_cast<size_t>(r) * width;
      if (t.TIFFReadScanline(tif, line.empty() ? static_cast<void*>(row) : line.data(), r, 0) < 0) return false;
      if (!line.empty()) samples_to_floats(sample, line.data(), width, row);
      piece_done(to, width);
    }
    return true;
  }
  uint32_t tile_w = 0, tile_h = 0;
  t.TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w);
  t.TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_h);
  // A tile larger than both the page and 2^20 pixels is a claim, not data.
  if (tile_w == 0 || tile_h == 0 ||
      static_cast<uint64_t>(tile_w) * tile_h > std::max<uint64_t>(static_cast<uint64_t>(width) * height, 1u << 20))
    return false;
  const size_t tile_pixels = static_cast<size_t>(tile_w) * tile_h;
  std::vector<unsigned char> tile(tile_pixels * item);
  std::vector<float> values(tile_pixels);
  for (uint32_t y0 = 0; y0 < height; y0 += tile_h)
    for (uint32_t x0 = 0; x0 < width; x0 += tile_w) {
      if (t.TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) return false;
      samples_to_floats(sample, tile.data(), tile_pixels, values.data());
      const uint32_t h = std::min(tile_h, height - y0), w = std::min(tile_w, width - x0);
      for (uint32_t y = 0; y < h; ++y)
        std::copy_n(values.data() + static_cast<size_t>(y) * tile_w, w, dst + static_cast<size_t>(y0 + y) * width + x0);
      piece_done(to, static_cast<size_t>(w) * h);
    }
  return true;
}

// Compressed image data may decode to at most this many times its stored
// bytes. Deflate's limit is 1032 and PackBits' 128; LZW reaches a few
// thousand only on data of one value repeated.
const int64_t kLargestCompressionRatio = 4096;

// Checks that the current page's strips or tiles lie inside the file and
// hold at least what its shape claims (uncompressed), or could decode to it
// (compressed), before anything is allocated for the page.
engine_status check_page_data(const tiff_calls& t, const std::string& path, TIFF* tif, int page, uint32_t width,
                              uint32_t height, size_t sample_bytes, int64_t file_bytes) {
  const std::string where = "TIFF page " + std::to_string(page + 1);
  const bool tiled = t.TIFFIsTiled(tif) != 0;
  const uint32_t pieces = tiled ? t.TIFFNumberOfTiles(tif) : t.TIFFNumberOfStrips(tif);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  if (!t.TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !t.TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets ||
      !counts || pieces == 0)
    return PHASE_FAILURE(failure_kind::bad_input, path + ": " + where + " has no image data" + reason());
  int64_t stored = 0;
  for (uint32_t k = 0; k < pieces; ++k) {
    if (offsets[k] > static_cast<uint64_t>(file_bytes) || counts[k] > static_cast<uint64_t>(file_bytes) - offsets[k])
      return PHASE_FAILURE(failure_kind::bad_input,
                           path + ": " + where + " claims image data beyond the end of the file (truncated)");
    stored += static_cast<int64_t>(counts[k]);
  }
  uint16_t compression = COMPRESSION_NONE;
  t.TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const int64_t needed = static_cast<int64_t>(sample_bytes) * width * height;
  const int64_t ratio = compression == COMPRESSION_NONE ? 1 : kLargestCompressionRatio;
  if (stored < needed / ratio)
    return PHASE_FAILURE(failure_kind::bad_input,
                         path + ": " + where + " is " + std::to_string(height) + "x" + std::to_string(width) +
                             " but holds " + std::to_string(stored) + " bytes of image data (truncated)");
  return {};
}

}  // namespace

engine_status load_tiff(const std::string& path, float_image* image, const image_destination* to) {
  int64_t file_bytes = 0;
  {
    input_file probe(path);  // the same messages as every format for a missing file or a folder
    PHASE_TRY(probe.status());
    file_bytes = probe.size();
  }
  std::string error;
  const tiff_calls* library = tiff_library(&error);
  if (!library) return PHASE_FAILURE(failure_kind::unsupported, path + ": TIFF files need libtiff, and " + error);
  const tiff_calls& t = *library;
  quiet_libtiff(t);
  TIFF* tif = t.TIFFOpen(path.c_str(), "r");
  const tiff_closer close{t, tif};
  if (!tif) return PHASE_FAILURE(failure_kind::bad_input, path + ": cannot be decoded as a TIFF image" + reason());
  // Every page is checked before the frames are allocated, walking the pages
  // in order: setting a page by its number walks the chain from the first,
  // which made many pages quadratic.
  // Frames are the full-resolution pages; page numbers in messages count
  // every page of the file.
  uint32_t width = 0, height = 0;
  tiff_sample kind;
  std::vector<int> frame_pages;
  for (int page = 0;; ++page) {
    if (!is_auxiliary_page(t, tif)) {
      uint32_t w = 0, h = 0;
      tiff_sample sample;
      PHASE_TRY(page_shape(t, path, tif, page, &w, &h, &sample));
      if (frame_pages.empty()) width = w, height = h, kind = sample;
      if (w != width || h != height)
        return PHASE_FAILURE(failure_kind::bad_input, path + ": TIFF page " + std::to_string(page + 1) + " is " +
                                                          std::to_string(h) + "x" + std::to_string(w) + ", page 1 " +
                                                          std::to_string(height) + "x" + std::to_string(width) +
                                                          "; a stack needs pages of one shape");
      if (sample.format != kind.format || sample.bits != kind.bits)
        return PHASE_FAILURE(failure_kind::bad_input, path + ": TIFF page " + std::to_string(page + 1) +
                                                          " holds other samples than page 1; a stack needs one kind");
      if (w > 0 && h > 0) PHASE_TRY(check_page_data(t, path, tif, page, w, h, sample.bytes(), file_bytes));
      frame_pages.push_back(page);
    }
    if (page + 1 == std::numeric_limits<int>::max())
      return PHASE_FAILURE(failure_kind::bad_input, path + ": has too many TIFF pages");
    tiff_error_text.clear();
    if (t.TIFFReadDirectory(tif)) continue;
    if (!tiff_error_text.empty())
      return PHASE_FAILURE(failure_kind::bad_input, path + ": TIFF page " + std::to_string(page + 2) +
                                                        " cannot be read" + reason());
    break;
  }
  if (frame_pages.empty())
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the TIFF holds no full-resolution page");
  const int frames = static_cast<int>(frame_pages.size());
  float* values = nullptr;
  PHASE_TRY(make_room(path, height, width, frames, image, to, &values));
  image->stack = frames > 1;
  image->complex_phase = kind.is_complex();
  image->integer_max = kind.integer_max();
  if (!t.TIFFSetDirectory(tif, 0))
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the TIFF image data cannot be read" + reason());
  // The pages are walked again in order, each frame read where it stands.
  for (int page = 0, frame = 0; frame < frames; ++page) {
    if (page > 0 && !t.TIFFReadDirectory(tif))
      return PHASE_FAILURE(failure_kind::bad_input, path + ": the TIFF image data cannot be read" + reason());
    if (page != frame_pages[frame]) continue;
    if (!read_page(t, tif, width, height, kind, values + static_cast<size_t>(frame) * width * height, to))
      return PHASE_FAILURE(failure_kind::bad_input, path + ": the TIFF image data cannot be read" + reason());
    ++frame;
  }
  return {};
}

namespace {

// Frames of rows x cols samples of `bits` bits and sample format `format`,
// frame f's from frame(f), a page each (marked as pages of a stack where
// stack).
template <class Frame>
engine_status write_tiff_pages(output_file& out, int rows, int cols, int frames, bool stack, uint16_t bits,
                               uint16_t format, const Frame& frame) {
  const std::string& path = out.path();
  PHASE_TRY(out.status());
  std::string error;
  const tiff_calls* library = tiff_library(&error);
  if (!library) return PHASE_FAILURE(failure_kind::not_written, path + ": TIFF files need libtiff, and " + error);
  const tiff_calls& t = *library;
  quiet_libtiff(t);
  // libtiff writes the temporary file through a descriptor of its own.
#ifdef _WIN32
  TIFF* tif = t.TIFFOpen(out.temp_path().c_str(), "w");
#else
  const int fd = dup(fileno(out.stream()));
  TIFF* tif = fd < 0 ? nullptr : t.TIFFFdOpen(fd, out.temp_path().c_str(), "w");
  if (!tif && fd >= 0) close(fd);
#endif
  if (!tif) return PHASE_FAILURE(failure_kind::not_written, path + ": cannot be written" + reason());
  const uint32_t width = static_cast<uint32_t>(cols), height = static_cast<uint32_t>(rows);
  bool written = true;
  for (int f = 0; f < frames && written; ++f) {
    t.TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    t.TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    t.TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    t.TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    t.TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    t.TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    t.TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    t.TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    t.TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.TIFFDefaultStripSize(tif, 0));
    if (stack) {
      t.TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      t.TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(f), static_cast<uint16_t>(frames));
    }
    const auto* pixels = frame(f);  // libtiff takes rows as void* but does not write them
    for (uint32_t r = 0; r < height && written; ++r)
      written = t.TIFFWriteScanline(tif, const_cast<void*>(static_cast<const void*>(pixels + size_t{r} * width)), r,
                                    0) >= 0;
    if (written && frames > 1) written = t.TIFFWriteDirectory(tif) != 0;
  }
  t.TIFFClose(tif);
  if (!written) return PHASE_FAILURE(failure_kind::not_written, path + ": write failed" + reason());
  return out.finish();
}

}  // namespace

engine_status write_tiff(output_file& out, const float_image& image, const float* values) {
  const float* const base = values ? values : image.data.data();
  return write_tiff_pages(out, image.rows, image.cols, image.frames, image.stack, 32, SAMPLEFORMAT_IEEEFP,
                          [&](int f) { return base + static_cast<size_t>(f) * image.frame_size(); });
}

engine_status write_tiff_labels(output_file& out, const label_image& labels) {
  return write_tiff_pages(out, labels.rows, labels.cols, labels.frames, labels.stack, 32, SAMPLEFORMAT_UINT,
                          [&](int f) { return labels.frame(f); });
}

engine_status save_tiff(const std::string& path, const float_image& image) {
  return save_through(path, [&](output_file& out) { return write_tiff(out, image); });
}
