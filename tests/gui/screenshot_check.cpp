// screenshot_check SHOT.png RESULT.bin ROWS COLS
// Compares a screenshot of the result window with the result file
// (column-major float32) scaled min-max to 8-bit grey, allowing one grey level
// for rounding. Exits 0 when they match and prints the worst difference.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "io/phase_formats.h"
#include "io/raw_format.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: screenshot_check SHOT.png RESULT.bin ROWS COLS\n");
    return 2;
  }
  const int rows = std::atoi(argv[3]), cols = std::atoi(argv[4]);
  cv::Mat shot = cv::imread(argv[1], cv::IMREAD_GRAYSCALE);
  if (shot.empty()) {
    fprintf(stderr, "screenshot_check: %s cannot be read\n", argv[1]);
    return 2;
  }
  if (shot.rows != rows || shot.cols != cols) {
    fprintf(stderr, "screenshot_check: screenshot is %d x %d, result is %d x %d\n", shot.rows, shot.cols, rows,
            cols);
    return 1;
  }
  float_image result;
  const engine_status loaded = load_raw(argv[2], rows, cols, raw_order::col_major, &result);
  if (!loaded.ok()) {
    fprintf(stderr, "screenshot_check: %s\n", loaded.message.c_str());
    return 2;
  }
  float lo = result.data[0], hi = result.data[0];
  for (float v : result.data) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
  int worst = 0, worst_at = 0;
  for (int i = 0; i < rows * cols; ++i) {
    const double expected = 255.0 * (result.data[i] - lo) / (hi - lo);
    const int diff = static_cast<int>(std::lround(std::fabs(shot.at<uchar>(i / cols, i % cols) - expected)));
    if (diff > worst) worst = diff, worst_at = i;
  }
  printf("screenshot_check: worst difference %d grey levels at row %d, column %d\n", worst, worst_at / cols,
         worst_at % cols);
  return worst <= 1 ? 0 : 1;
}
