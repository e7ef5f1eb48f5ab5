// phase_unwrap: unwraps a 480 x 640 wrapped phase map by the least-squares
// Laplacian method. Reads its five input files from the working directory,
// runs the unwrap 100 times under timing, writes the result and shows the
// inputs and the result in six windows.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "display/result_windows.h"
#include "gpu/device_setup.h"
#include "gpu/fixed_backend.h"
#include "gpu/gpu_assert.h"
#include "gpu/unwrap_pass.h"
#include "host/console_wait.h"
#include "host/input_check.h"
#include "host/layout.h"
#include "host/read_data.h"
#include "host/scale.h"
#include "io/output_file.h"

namespace {

const int nrows = 480;
const int ncols = 640;
const int PASS_COUNT = 100;
const char* const kProgram = "phase_unwrap";
const char* const kResultFile = "Image_Unwrapped.bin";

// Exit statuses beyond the run's own: unusable input files, unwritable result.
const int kExitBadInput = 2;
const int kExitResultNotWritten = 3;

// Host arrays from read_data live until main returns.
struct free_deleter {
  void operator()(float* p) const { free(p); }
};
using host_array = std::unique_ptr<float, free_deleter>;

struct engine_release {
  transform_context* transforms;
  fixed_pass_buffers* pass;
  ~engine_release() {
    release_fixed_pass(pass);
    release_transform_context(transforms);
  }
};

// The fixed program's end after a failed set-up step or upload.
void end_on_failure(const engine_status& status, setup_step step) {
  if (status.ok()) return;
  if (step == setup_step::device_properties) {
    printf("cudaGetDeviceProperties returned error code %d, line(%d)\n", status.code, status.line);
    wait_for_key();
    exit(1);
  }
  // The CPU back end has no error numbers of its own: a failed host
  // allocation ends with the CUDA runtime's number for a failed allocation,
  // as the CUDA build would.
  const int kAllocationFailed = 2;
  GPUassert(status.code != 0 ? status.code : kAllocationFailed, *status.detail ? status.detail : "out of host memory",
            status.file, status.line);
}

}  // namespace

int main() {
  // 1. Read the five inputs, all before anything else.
  int64_t n_wrapped = 0, n_dct_xl = 0, n_dct_xr = 0, n_idct_xl = 0, n_idct_xr = 0;
  const host_array wrapped_file(read_data("Image_Wrapped.bin", &n_wrapped));
  const host_array dct_xl_file(read_data("DCT_XL.bin", &n_dct_xl));
  const host_array dct_xr_file(read_data("DCT_XR.bin", &n_dct_xr));
  const host_array idct_xl_file(read_data("IDCT_XL.bin", &n_idct_xl));
  const host_array idct_xr_file(read_data("IDCT_XR.bin", &n_idct_xr));
  float* Image_Wrapped = wrapped_file.get();
  float* DCT_XL = dct_xl_file.get();
  float* DCT_XR = dct_xr_file.get();
  float* IDCT_XL = idct_xl_file.get();
  float* IDCT_XR = idct_xr_file.get();

  // Every later step needs all five arrays complete.
  const read_input inputs[] = {
      {"Image_Wrapped.bin", Image_Wrapped, n_wrapped, int64_t{nrows} * ncols},
      {"DCT_XL.bin", DCT_XL, n_dct_xl, int64_t{nrows} * nrows},
      {"DCT_XR.bin", DCT_XR, n_dct_xr, int64_t{ncols} * ncols},
      {"IDCT_XL.bin", IDCT_XL, n_idct_xl, int64_t{nrows} * nrows},
      {"IDCT_XR.bin", IDCT_XR, n_idct_xr, int64_t{ncols} * ncols},
  };
  if (!check_inputs(inputs, 5, kProgram)) {
    wait_for_key();
    return kExitBadInput;
  }

  // 2-3. Column-major files to host matrices, and the arrays back to row-major.
  cv::Mat mat_Image_Wrapped = colmajor_to_mat(Image_Wrapped, nrows, ncols);
  cv::Mat mat_DCT_XL = colmajor_to_mat(DCT_XL, nrows, nrows);
  cv::Mat mat_DCT_XR = colmajor_to_mat(DCT_XR, ncols, ncols);
  cv::Mat mat_IDCT_XL = colmajor_to_mat(IDCT_XL, nrows, nrows);
  cv::Mat mat_IDCT_XR = colmajor_to_mat(IDCT_XR, ncols, ncols);
  mat_to_array(mat_Image_Wrapped, Image_Wrapped, ncols, nrows);
  mat_to_array(mat_DCT_XL, DCT_XL, nrows, nrows);
  mat_to_array(mat_DCT_XR, DCT_XR, ncols, ncols);
  mat_to_array(mat_IDCT_XL, IDCT_XL, nrows, nrows);
  mat_to_array(mat_IDCT_XR, IDCT_XR, ncols, ncols);

  // 4. Scale the matrices for display; the arrays keep their values.
  mat_Image_Wrapped = scale_min_max(mat_Image_Wrapped, 0.0f, 1.0f);
  mat_DCT_XL = scale_min_max(mat_DCT_XL, 0.0f, 1.0f);
  mat_DCT_XR = scale_min_max(mat_DCT_XR, 0.0f, 1.0f);
  mat_IDCT_XL = scale_min_max(mat_IDCT_XL, 0.0f, 1.0f);
  mat_IDCT_XR = scale_min_max(mat_IDCT_XR, 0.0f, 1.0f);

  // 5-6. Device set-up and the timed unwrap.
  // Only a failed allocation or upload ends the run; other device statuses
  // are not examined.
  const fixed_backend backend = fixed_program_backend();
  transform_context transforms;
  fixed_pass_buffers pass;
  const engine_release release{&transforms, &pass};
  setup_step failed_step = setup_step::buffers;
  end_on_failure(setup_device(*backend.ops, &transforms, &pass, nrows, ncols,
                              {Image_Wrapped, DCT_XL, DCT_XR, IDCT_XL, IDCT_XR}, &failed_step),
                 failed_step);
  bool upload_failed = false;
  const engine_status loop = run_timed_loop(transforms, pass, PASS_COUNT, backend.blas_name, &upload_failed);
  if (upload_failed) end_on_failure(loop, setup_step::buffers);

  // The unscaled result leaves the program in the input files' format.
  std::cout.flush();
  const engine_status written = write_colmajor_floats(kResultFile, pass.h_unwrapped, nrows, ncols);
  if (!written.ok()) {
    std::cerr << kProgram << ": " << written.message << std::endl;
    wait_for_key();
    return kExitResultNotWritten;
  }
  std::cerr << kProgram << ": wrote the unwrapped phase to " << kResultFile << " (" << nrows << " x "
            << ncols << " float32, column-major)" << std::endl;

  // 7-8. The result as a matrix, scaled for display.
  cv::Mat mat_unwrapped(nrows, ncols, CV_32F);
  array_to_mat(mat_unwrapped, pass.h_unwrapped, nrows, ncols);
  mat_unwrapped = scale_min_max(mat_unwrapped, 0.0f, 1.0f);

  // 9. The six windows, until a key is pressed.
  const display_images images = {mat_Image_Wrapped, mat_DCT_XL, mat_DCT_XR,
                                 mat_IDCT_XL,       mat_IDCT_XR, mat_unwrapped};
  if (!show_result_windows(images, kProgram)) {
    wait_for_key();
    return kExitResultNotWritten;
  }

  // 10-12.
  std::cout << "Successfully reached end of program" << std::endl;
  wait_for_key();
  return 0;
}
