#include "display/result_windows.h"

#include <filesystem>
#include <iostream>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "display/display_probe.h"

const char* const kHeadlessFolder = "unwrap_display";

namespace {

struct window_entry {
  const char* title;  // also the window's identity
  const char* file;   // PNG name when there is no display
};

const window_entry kWindows[6] = {
    {"Wrapped input image", "wrapped_input_image.png"},
    {"DCT_XL", "dct_xl.png"},
    {"DCT_XR", "dct_xr.png"},
    {"IDCT_XL", "idct_xl.png"},
    {"IDCT_XR", "idct_xr.png"},
    {"Unwrapped output image", "unwrapped_output_image.png"},
};

// WINDOW_AUTOSIZE sizes the window to the image and forbids resizing. Qt adds
// a toolbar and a status bar around the image unless WINDOW_GUI_NORMAL is
// given, so that flag keeps the window exactly one pixel per element.
const int kWindowFlags = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;

bool write_pngs(const display_images& images, const char* program) {
  std::error_code ec;
  std::filesystem::create_directories(kHeadlessFolder, ec);
  if (ec) {
    std::cerr << program << ": cannot create the folder " << kHeadlessFolder << ": " << ec.message() << std::endl;
    return false;
  }
  for (int i = 0; i < 6; ++i) {
    const std::string path = std::string(kHeadlessFolder) + "/" + kWindows[i].file;
    cv::Mat grey;
    images[i].convertTo(grey, CV_8U, 255.0);  // 0 to black, 1 to white, rounded
    bool written = false;
    try {
      written = cv::imwrite(path, grey);
    } catch (const cv::Exception&) {
      written = false;
    }
    if (!written) {
      std::cerr << program << ": cannot write " << path << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace

bool show_result_windows(const display_images& images, const char* program) {
  std::string reason;
  if (!display_available(&reason)) {
    if (!write_pngs(images, program)) return false;
    std::cout.flush();
    std::cerr << program << ": " << reason << "; wrote the six images as PNG files to " << kHeadlessFolder
              << "/" << std::endl;
    return true;
  }
  for (int i = 0; i < 6; ++i) {
    cv::namedWindow(kWindows[i].title, kWindowFlags);
    cv::imshow(kWindows[i].title, images[i]);
  }
  cv::waitKey(0);
  cv::destroyAllWindows();
  return true;
}
