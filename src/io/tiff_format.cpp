// TIFF files through libtiff: one channel of 32-bit IEEE floats, in strips or
// tiles, read straight into the image's rows; every page of one shape is a
// frame of a stack. Written uncompressed in strips, a page a frame.
#include "io/tiff_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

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

// Checks the current page's layout and returns its shape.
engine_status page_shape(const tiff_calls& t, const std::string& path, TIFF* tif, int page, uint32_t* width,
                         uint32_t* height) {
  uint16_t samples = 1, bits = 0, format = SAMPLEFORMAT_UINT;
  *width = *height = 0;
  t.TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width);
  t.TIFFGetField(tif, TIFFTAG_IMAGELENGTH, height);
  t.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  t.TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  t.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (samples != 1 || bits != 32 || format != SAMPLEFORMAT_IEEEFP) {
    const char* kind = format == SAMPLEFORMAT_IEEEFP ? "floats" : format == SAMPLEFORMAT_INT ? "signed integers"
                                                                                             : "unsigned integers";
    const std::string where = page > 0 ? " page " + std::to_string(page + 1) : std::string();
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the TIFF" + where + " holds " + std::to_string(samples) +
                                                      " channel(s) of " + std::to_string(bits) + "-bit " + kind +
                                                      "; needs one channel of 32-bit floats");
  }
  return {};
}

// Reads the current page into dst (height rows of width floats).
bool read_page(const tiff_calls& t, TIFF* tif, uint32_t width, uint32_t height, float* dst) {
  if (!t.TIFFIsTiled(tif)) {
    for (uint32_t r = 0; r < height; ++r)
      if (t.TIFFReadScanline(tif, dst + static_cast<size_t>(r) * width, r, 0) < 0) return false;
    return true;
  }
  uint32_t tile_w = 0, tile_h = 0;
  t.TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w);
  t.TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_h);
  // A tile larger than both the page and 2^20 pixels is a claim, not data.
  if (tile_w == 0 || tile_h == 0 ||
      static_cast<uint64_t>(tile_w) * tile_h > std::max<uint64_t>(static_cast<uint64_t>(width) * height, 1u << 20))
    return false;
  std::vector<float> tile(static_cast<size_t>(tile_w) * tile_h);
  for (uint32_t y0 = 0; y0 < height; y0 += tile_h)
    for (uint32_t x0 = 0; x0 < width; x0 += tile_w) {
      if (t.TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) return false;
      const uint32_t h = std::min(tile_h, height - y0), w = std::min(tile_w, width - x0);
      for (uint32_t y = 0; y < h; ++y)
        std::copy_n(tile.data() + static_cast<size_t>(y) * tile_w, w, dst + static_cast<size_t>(y0 + y) * width + x0);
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
                              uint32_t height, int64_t file_bytes) {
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
  const int64_t needed = int64_t{4} * width * height;
  const int64_t ratio = compression == COMPRESSION_NONE ? 1 : kLargestCompressionRatio;
  if (stored < needed / ratio)
    return PHASE_FAILURE(failure_kind::bad_input,
                         path + ": " + where + " is " + std::to_string(height) + "x" + std::to_string(width) +
                             " but holds " + std::to_string(stored) + " bytes of image data (truncated)");
  return {};
}

}  // namespace

engine_status load_tiff(const std::string& path, float_image* image) {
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
  uint32_t width = 0, height = 0;
  int pages = 0;
  for (;;) {
    uint32_t w = 0, h = 0;
    PHASE_TRY(page_shape(t, path, tif, pages, &w, &h));
    if (pages == 0) width = w, height = h;
    if (w != width || h != height)
      return PHASE_FAILURE(failure_kind::bad_input, path + ": TIFF page " + std::to_string(pages + 1) + " is " +
                                                        std::to_string(h) + "x" + std::to_string(w) + ", page 1 " +
                                                        std::to_string(height) + "x" + std::to_string(width) +
                                                        "; a stack needs pages of one shape");
    if (w > 0 && h > 0) PHASE_TRY(check_page_data(t, path, tif, pages, w, h, file_bytes));
    ++pages;
    if (pages == std::numeric_limits<int>::max())
      return PHASE_FAILURE(failure_kind::bad_input, path + ": has too many TIFF pages");
    tiff_error_text.clear();
    if (t.TIFFReadDirectory(tif)) continue;
    if (!tiff_error_text.empty())
      return PHASE_FAILURE(failure_kind::bad_input, path + ": TIFF page " + std::to_string(pages + 1) +
                                                        " cannot be read" + reason());
    break;
  }
  PHASE_TRY(set_image_shape(path, height, width, image, pages));
  image->stack = pages > 1;
  if (!t.TIFFSetDirectory(tif, 0))
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the TIFF image data cannot be read" + reason());
  for (int page = 0; page < image->frames; ++page)
    if ((page > 0 && !t.TIFFReadDirectory(tif)) || !read_page(t, tif, width, height, image->frame(page)))
      return PHASE_FAILURE(failure_kind::bad_input, path + ": the TIFF image data cannot be read" + reason());
  return {};
}

engine_status write_tiff(output_file& out, const float_image& image) {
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
  const uint32_t width = static_cast<uint32_t>(image.cols), height = static_cast<uint32_t>(image.rows);
  bool written = true;
  for (int f = 0; f < image.frames && written; ++f) {
    t.TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    t.TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    t.TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    t.TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    t.TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    t.TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    t.TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    t.TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    t.TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, t.TIFFDefaultStripSize(tif, 0));
    if (image.stack) {
      t.TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
      t.TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(f), static_cast<uint16_t>(image.frames));
    }
    float* frame = const_cast<float*>(image.frame(f));
    for (uint32_t r = 0; r < height && written; ++r)
      written = t.TIFFWriteScanline(tif, frame + static_cast<size_t>(r) * width, r, 0) >= 0;
    if (written && image.frames > 1) written = t.TIFFWriteDirectory(tif) != 0;
  }
  t.TIFFClose(tif);
  if (!written) return PHASE_FAILURE(failure_kind::not_written, path + ": write failed" + reason());
  return out.finish();
}

engine_status save_tiff(const std::string& path, const float_image& image) {
  return save_through(path, [&](output_file& out) { return write_tiff(out, image); });
}
