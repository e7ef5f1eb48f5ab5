// The 8-bit grey preview picture, through libpng.
#include "io/png_preview.h"

#include <cmath>
#include <csetjmp>
#include <vector>

#include "io/image_libraries.h"
#include "io/output_file.h"

namespace {

// Encodes rows of grey bytes into the stream; false when libpng fails.
bool encode_png(const png_calls& p, FILE* stream, const std::vector<unsigned char>& grey, int rows, int cols) {
  // With no callbacks given, libpng's own error handler runs and ends in the long jump set up
  // below.
  png_structp png = p.png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = p.png_create_info_struct(png);
  if (!info) {
    p.png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng reports errors by a long jump back here; nothing with a destructor
  // is created between here and the jump.
  if (setjmp(*p.png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))) {
    // Reached only by the jump. Both pointers were set before setjmp and not changed before a
    // failing write, so they still hold their values here.
    p.png_destroy_write_struct(&png, &info);
    return false;
  }
  p.png_init_io(png, stream);
  p.png_set_IHDR(png, info, static_cast<png_uint_32>(cols), static_cast<png_uint_32>(rows), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  p.png_write_info(png, info);
  // The offset is computed in size_t: 50,000 rows of 50,000 columns would overflow an int.
  for (int r = 0; r < rows; ++r)
    p.png_write_row(png, const_cast<png_bytep>(grey.data() + static_cast<size_t>(r) * cols));
  p.png_write_end(png, nullptr);
  p.png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

engine_status write_preview_png(output_file& out, const float* values, int rows, int cols) {
  const std::string& path = out.path();
  const size_t pixels = static_cast<size_t>(rows) * cols;
  // Without a finite pixel these stay inverted, which does no harm: each pixel then keeps level 0.
  float lo = INFINITY, hi = -INFINITY;
  for (size_t i = 0; i < pixels; ++i)
    if (std::isfinite(values[i])) lo = std::fmin(lo, values[i]), hi = std::fmax(hi, values[i]);
  std::vector<unsigned char> grey(pixels);
  for (size_t i = 0; i < grey.size(); ++i) {
    const float v = values[i];
    double level = 0;
    // With a range of 2 to 6, a 3 gives 255 x 1 / 4 = 63.75, rounded to 64. A flat map has no
    // range to divide by, so its finite pixels turn white. Infinities stay black, as NaN does.
    if (std::isfinite(v)) level = hi > lo ? 255.0 * (v - lo) / (hi - lo) : 255.0;
    grey[i] = static_cast<unsigned char>(std::lround(std::fmin(255.0, std::fmax(0.0, level))));
  }
  std::string error;
  const png_calls* library = png_library(&error);
  if (!library) return PHASE_FAILURE(failure_kind::not_written, path + ": PNG previews need libpng, and " + error);
  // The output must be good before its stream is handed to libpng.
  PHASE_TRY(out.status());
  if (!encode_png(*library, out.stream(), grey, rows, cols))
    return PHASE_FAILURE(failure_kind::not_written, path + ": PNG encoding failed");
  // Reached only after a full encoding, so a broken picture is never finished.
  return out.finish();
}

engine_status write_preview_png(output_file& out, const float_image& image) {
  // A stack's preview shows its first frame.
  return write_preview_png(out, image.frame(0), image.rows, image.cols);
}

engine_status save_preview_png(const std::string& path, const float_image& image) {
  return save_through(path, [&](output_file& out) { return write_preview_png(out, image); });
}
