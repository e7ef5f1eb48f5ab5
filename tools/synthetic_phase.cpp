/*
 * Builds a smooth surface by adding Gaussian bumps to a tilted plane in unit-square coordinates,
 * then folds phases into one turn. The two steps are independent, so a caller can keep the
 * unwrapped surface as the truth for its wrapped copy.
 */
#include "synthetic_phase.h"

#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;

struct bump {
  double u, v, sign;
};

// Centres in the unit square and signs: three peaks, two valleys.
const bump kBumps[] = {
    {0.25, 0.30, 1.0}, {0.70, 0.25, -1.0}, {0.50, 0.65, 1.0}, {0.18, 0.82, -0.8}, {0.82, 0.78, 0.9},
};
const double kWidth = 0.12;  // Gaussian sigma, as a fraction of the image side

}  // namespace

std::vector<float> synthetic_surface(int rows, int cols, double amplitude) {
  std::vector<float> out(static_cast<size_t>(rows) * cols);
  for (int y = 0; y < rows; ++y) {
    // A single row or column sits at 0, which avoids dividing by zero.
    const double v = rows > 1 ? static_cast<double>(y) / (rows - 1) : 0.0;
    for (int x = 0; x < cols; ++x) {
      const double u = cols > 1 ? static_cast<double>(x) / (cols - 1) : 0.0;
      double f = 0.5 * amplitude * (u - 0.6 * v);
      for (const bump& b : kBumps) {
        const double d2 = (u - b.u) * (u - b.u) + (v - b.v) * (v - b.v);
        f += b.sign * amplitude * std::exp(-d2 / (2.0 * kWidth * kWidth));
      }
      out[static_cast<size_t>(y) * cols + x] = static_cast<float>(f);
    }
  }
  return out;
}

float wrap_phase(float phase) {
  const double p = phase;
  // Adds the whole number of turns that lands in range: for 7, floor(-0.61) is -1, giving about
  // 0.717. Exactly pi gives floor(0) and stays.
  return static_cast<float>(p + 2.0 * kPi * std::floor((kPi - p) / (2.0 * kPi)));
}

std::vector<float> wrap_phases(const std::vector<float>& phase) {
  std::vector<float> out(phase.size());
  for (size_t i = 0; i < phase.size(); ++i) out[i] = wrap_phase(phase[i]);
  return out;
}
