// The .npy, TIFF and headerless readers on any bytes: a status, never a
// crash, a leak, a hang or an allocation beyond what the file can hold.
// Built three times, with FUZZ_FORMAT naming the reader.
#include <cstdint>
#include <string>

#include "fuzz_file.h"
#include "io/npy_format.h"
#include "io/phase_formats.h"
#include "io/raw_format.h"
#include "io/tiff_format.h"

namespace {

// What a file of `size` bytes may decode to, in floats: one a byte (bools
// and uint8 in .npy), or 4096 times its bytes of compressed TIFF data.
bool decoded_within(const float_image& im, size_t size, size_t per_byte) {
  return im.data.size() <= per_byte * size + 16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  float_image im;
  engine_status status;
#if FUZZ_FORMAT == 1
  status = load_npy(fuzz_file(data, size, ".npy"), &im);
  const size_t per_byte = 1;
#elif FUZZ_FORMAT == 2
  status = load_tiff(fuzz_file(data, size, ".tif"), &im);
  const size_t per_byte = 4096 / 4;
#else
  // The first bytes are the shape and order the user would give.
  if (size < 3) return 0;
  const int rows = 1 + data[0] % 64, cols = 1 + data[1] % 64;
  const raw_order order = data[2] & 1 ? raw_order::row_major : raw_order::col_major;
  status = load_raw(fuzz_file(data + 3, size - 3, ".bin"), rows, cols, order, &im);
  const size_t per_byte = 1;
#endif
  if (status.ok()) {
    if (im.rows <= 0 || im.cols <= 0 || im.frames <= 0 ||
        im.data.size() != static_cast<size_t>(im.frames) * im.rows * im.cols)
      __builtin_trap();
    if (!decoded_within(im, size, per_byte)) __builtin_trap();
  } else if (status.message.empty()) {
    __builtin_trap();  // every failure says what it is
  }
  return 0;
}
