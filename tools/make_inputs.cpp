// make_inputs: writes the five input files of phase_unwrap (headerless
// little-endian float32, column-major): the orthonormal DCT-II matrices for
// 480 x 640 and a wrapped phase, either a built-in synthetic surface or a
// user's own 480 x 640 map.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/dct_matrix.h"
#include "io/output_file.h"
#include "io/phase_formats.h"
#include "io/raw_format.h"
#include "synthetic_phase.h"

namespace {

// The usage text repeats these sizes and the raw byte count as literals (480 x 640 x 4 bytes =
// 1228800), so a change here must be made there too.
const int kRows = 480;
const int kCols = 640;
const double kAmplitude = 20.0;  // radians; see synthetic_surface

const int kExitOk = 0;
const int kExitUsage = 1;
// Covers more than a bad map: main also returns it when the folder cannot be created or an output
// cannot be written.
const int kExitBadInput = 2;

const char* const kUsage =
    "usage: make_inputs [DIR] [--truth FILE] [--from FILE]\n"
    "\n"
    "Writes the five input files of phase_unwrap into DIR (default: the current\n"
    "directory), creating it if needed:\n"
    "  Image_Wrapped.bin            the wrapped phase, 480 x 640\n"
    "  DCT_XL.bin, IDCT_XL.bin      480 x 480 forward and inverse left matrices\n"
    "  DCT_XR.bin, IDCT_XR.bin      640 x 640 forward and inverse right matrices\n"
    "All are headerless little-endian float32 in column-major order, which\n"
    "unwrap reads with --order col (its default is row). The matrices are the\n"
    "orthonormal DCT-II (computed in double, rounded once), so\n"
    "DCT_XL*X*DCT_XR is the 2-D DCT-II of X and IDCT_XL*Y*IDCT_XR its inverse.\n"
    "\n"
    "By default the wrapped phase is a smooth synthetic surface (peaks and\n"
    "valleys spanning over 40 rad) wrapped into (-pi, pi].\n"
    "\n"
    "  --truth FILE   also write the unwrapped synthetic surface to FILE, in the\n"
    "                 same format (not with --from)\n"
    "  --from FILE    use your own 480 x 640 wrapped phase instead: a .npy\n"
    "                 (float32 or float64, C or Fortran order), a .tif/.tiff\n"
    "                 (one channel of float32), or any other name as raw\n"
    "                 row-major float32 (exactly 1228800 bytes)\n"
    "  --help         show this text\n";

// Any name that is not .npy or TIFF is read as raw row-major float32.
engine_status load_user_map(const std::string& path, float_image* image) {
  // The two branches learn the size differently. Raw data carries no header, so kRows and kCols
  // are imposed on it, while a .npy or TIFF is loaded with 0 x 0 and its own shape is compared
  // afterwards. A 640 x 480 map is therefore rejected, not transposed.
  const phase_format format = format_for_path(path);
  if (format != phase_format::npy && format != phase_format::tiff)
    return load_raw(path, kRows, kCols, raw_order::row_major, image);
  PHASE_TRY(load_phase_map(path, 0, 0, raw_order::row_major, image));
  if (image->rows != kRows || image->cols != kCols)
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the map is " + std::to_string(image->rows) + " x " +
                                                      std::to_string(image->cols) + "; needs " + std::to_string(kRows) +
                                                      " x " + std::to_string(kCols) + " (rows x cols)");
  return {};
}

}  // namespace

// Arguments are settled first, then the phase is obtained, and only then is the disk touched, so a
// usage error or an unreadable map leaves no new folder behind.
int main(int argc, char** argv) {
  std::string dir = ".", truth_path, from_path;
  // Needed because dir already holds its default "." and cannot show whether a folder was named.
  bool dir_given = false;
  // Arguments are handled left to right, so --help wins only over errors that come after it. An
  // option takes the next argument as its value even if that starts with a dash, and a repeated
  // option keeps the last value. With --truth as the final argument, i + 1 < argc fails and it
  // falls through to the incomplete-option error.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitOk;
    } else if ((arg == "--truth" || arg == "--from") && i + 1 < argc) {
      (arg == "--truth" ? truth_path : from_path) = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "make_inputs: unknown or incomplete option '" << arg << "'\n" << kUsage;
      return kExitUsage;
    } else if (!dir_given) {
      dir = arg;
      dir_given = true;
    } else {
      std::cerr << "make_inputs: more than one folder given\n" << kUsage;
      return kExitUsage;
    }
  }
  // Checked after the loop so that the order of the two options does not matter. It also
  // guarantees that truth is filled whenever truth_path is set, which the last write relies on.
  if (!truth_path.empty() && !from_path.empty()) {
    std::cerr << "make_inputs: --truth cannot be used with --from (the truth of your map is unknown)\n";
    return kExitUsage;
  }

  float_image wrapped;
  std::vector<float> truth;
  if (!from_path.empty()) {
    const engine_status loaded = load_user_map(from_path, &wrapped);
    if (!loaded.ok()) {
      std::cerr << "make_inputs: " << loaded.message << std::endl;
      return kExitBadInput;
    }
  } else {
    truth = synthetic_surface(kRows, kCols, kAmplitude);
    wrapped.rows = kRows;
    wrapped.cols = kCols;
    // Wrapped from the already rounded floats, the same values --truth writes, so the two files
    // describe one surface.
    wrapped.data = wrap_phases(truth);
  }

  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing; a folder that already
  // exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::cerr << "make_inputs: cannot create the folder " << dir << ": " << ec.message() << std::endl;
    return kExitBadInput;
  }

  const transform_matrices m = make_transform_matrices(kRows, kCols);
  // Entries only borrow their data, so wrapped and m must stay alive and unresized until the loop
  // below ends.
  struct output {
    const char* name;
    const float* data;
    int rows, cols;
  } outputs[] = {
      {"Image_Wrapped.bin", wrapped.data.data(), kRows, kCols},
      {"DCT_XL.bin", m.DCT_XL.data(), kRows, kRows},
      {"DCT_XR.bin", m.DCT_XR.data(), kCols, kCols},
      {"IDCT_XL.bin", m.IDCT_XL.data(), kRows, kRows},
      {"IDCT_XR.bin", m.IDCT_XR.data(), kCols, kCols},
  };
  // Stops at the first failure; files written before it stay in the folder.
  for (const output& o : outputs) {
    const std::string path = (std::filesystem::path(dir) / o.name).string();
    const engine_status written = write_colmajor_floats(path, o.data, o.rows, o.cols);
    if (!written.ok()) {
      std::cerr << "make_inputs: " << written.message << std::endl;
      return kExitBadInput;
    }
  }
  // truth_path is used as given, not placed under dir. Without it, a default status stands for
  // success.
  const engine_status truth_written =
      truth_path.empty() ? engine_status() : write_colmajor_floats(truth_path, truth.data(), kRows, kCols);
  if (!truth_written.ok()) {
    std::cerr << "make_inputs: " << truth_written.message << std::endl;
    return kExitBadInput;
  }
  std::cout << "make_inputs: wrote the five input files to " << dir
            << (from_path.empty() ? " (synthetic surface)" : " (wrapped phase from " + from_path + ")")
            << (truth_path.empty() ? "" : "; truth to " + truth_path) << std::endl;
  return kExitOk;
}
