#pragma once
#include <array>
#include <opencv2/core.hpp>

// The six matrices shown at the end of a run, each scaled to [0, 1], in window
// order: wrapped input, DCT_XL, DCT_XR, IDCT_XL, IDCT_XR, unwrapped output.
using display_images = std::array<cv::Mat, 6>;

// Folder, in the working directory, that receives the images when there is no display.
extern const char* const kHeadlessFolder;

// Shows each matrix in its own window at one pixel per element and waits for
// a key in any of them, then closes them all. Where no display can be opened,
// writes the six images as 8-bit grey PNGs into kHeadlessFolder instead and
// says so on stderr. Returns false, after a message, when that fails.
bool show_result_windows(const display_images& images, const char* program);
