#pragma once
#include <opencv2/core.hpp>

// Maps the CV_32F matrix linearly from [min, max] onto [a, b] in place (the
// header shares the caller's data) and prints its bounds before and after.
// A constant matrix becomes all 1.0. Returns a header sharing the same data.
cv::Mat scale_min_max(cv::Mat matrix, float a, float b);
