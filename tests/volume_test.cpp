// Volumes unwrapped jointly, and axes that wrap around: least squares over
// the volume, quality-guided growth, auto's choice, and the residues of all
// three planes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "solve/methods/unwrap_volume.h"
#include "solve/volume/volume_residues.h"

namespace {

const double kPi = 3.14159265358979323846;

float wrapped(double phase) { return static_cast<float>(std::remainder(phase, 2 * kPi)); }

// The share of voxels (of those valid in truth) that one whole turn puts on
// the truth: right up to a constant.
double fraction_right(const std::vector<float>& out, const std::vector<double>& truth) {
  std::map<long long, size_t> turns;
  size_t counted = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::isnan(truth[i])) continue;
    ++counted;
    if (std::isfinite(out[i])) ++turns[std::llround((out[i] - truth[i]) / (2 * kPi))];
  }
  size_t best = 0;
  for (const auto& [k, count] : turns) best = std::max(best, count);
  return counted ? static_cast<double>(best) / counted : 0.0;
}

// A smooth phase of many turns over a volume (depth 1: a map).
std::vector<double> smooth_volume(const volume_shape& v) {
  std::vector<double> truth(v.voxels());
  for (int z = 0; z < v.depth; ++z)
    for (int y = 0; y < v.rows; ++y)
      for (int x = 0; x < v.cols; ++x)
        truth[(static_cast<size_t>(z) * v.rows + y) * v.cols + x] =
            6.0 * std::sin(x / 9.0) * std::cos(y / 11.0) + 0.4 * x + 0.3 * y + 0.8 * z + 2.0 * std::sin(z / 4.0);
  return truth;
}

std::vector<float> wrap_all(const std::vector<double>& truth, double noise_sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> psi(truth.size());
  for (size_t i = 0; i < truth.size(); ++i) psi[i] = wrapped(truth[i] + noise_sigma * noise(rng));
  return psi;
}

volume_shape shape_of(int depth, int rows, int cols) {
  volume_shape v;
  v.depth = depth, v.rows = rows, v.cols = cols;
  return v;
}

TEST(Volume, EveryMethodUnwrapsASmoothVolumeAndMapExactly) {
  struct scene {
    const char* name;
    volume_shape shape;
    unwrap_method method;
  };
  for (const scene& s : {scene{"volume, ls", shape_of(12, 40, 50), unwrap_method::ls},
                         scene{"volume, quality", shape_of(12, 40, 50), unwrap_method::quality},
                         scene{"volume, auto", shape_of(12, 40, 50), unwrap_method::automatic},
                         scene{"map, ls", shape_of(1, 60, 70), unwrap_method::ls},
                         scene{"map, quality", shape_of(1, 60, 70), unwrap_method::quality}}) {
    const std::vector<double> truth = smooth_volume(s.shape);
    const std::vector<float> psi = wrap_all(truth, 0.0, 1);
    std::vector<float> out(psi.size());
    volume_report report;
    ASSERT_TRUE(unwrap_volume("v", psi.data(), nullptr, nullptr, s.shape, s.method, 4, out.data(), &report).ok())
        << s.name;
    EXPECT_EQ(fraction_right(out, truth), 1.0) << s.name;
    if (s.method == unwrap_method::automatic) {
      EXPECT_EQ(report.path, unwrap_method::ls) << s.name;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      const double turns = (out[i] - psi[i]) / (2 * kPi);
      ASSERT_NEAR(turns, std::round(turns), 1e-3) << s.name << ", voxel " << i;
    }
  }
}

TEST(Volume, NoisyVolumeGrowsRightWhereLeastSquaresCannot) {
  const volume_shape v = shape_of(16, 48, 48);
  const std::vector<double> truth = smooth_volume(v);
  const std::vector<float> psi = wrap_all(truth, 0.6, 2);
  std::vector<float> out(psi.size());
  volume_report report;
  ASSERT_TRUE(unwrap_volume("v", psi.data(), nullptr, nullptr, v, unwrap_method::automatic, 4, out.data(), &report)
                  .ok());
  EXPECT_EQ(report.path, unwrap_method::quality);
  EXPECT_GT(report.residues, 0u);
  EXPECT_GE(fraction_right(out, truth), 0.999);
}

// A band of invalid voxels across the wrapped axis parts each slice in two;
// only the edge that wraps joins them, so that one constant must fit both,
// and the phase must run on across that edge. The flow takes maps only.
TEST(Volume, AWrappedAxisJoinsWhatTheMaskParts) {
  struct scene {
    unwrap_method method;
    int depth;
    bool along_x;  // x wraps, the band across x; else the same in y
  };
  for (const scene& s : {scene{unwrap_method::ls, 3, true}, scene{unwrap_method::quality, 3, true},
                         scene{unwrap_method::mcf, 1, true}, scene{unwrap_method::mcf, 1, false},
                         scene{unwrap_method::automatic, 1, false}}) {
    const std::string name = std::string(method_name(s.method)) + (s.along_x ? ", x" : ", y");
    volume_shape v = shape_of(s.depth, 30, 40);
    const int period = s.along_x ? v.cols : v.rows;
    std::vector<double> truth(v.voxels());
    std::vector<unsigned char> mask(v.voxels(), 1);
    for (size_t i = 0; i < truth.size(); ++i) {
      const int x = static_cast<int>(i % v.cols), y = static_cast<int>((i / v.cols) % v.rows);
      const int along = s.along_x ? x : y, across = s.along_x ? y : x;
      // Periodic along the axis: 3 turns up and down around it, and a slope across.
      truth[i] = 3 * 2 * kPi * 0.5 * (1 - std::cos(2 * kPi * along / period)) + 0.5 * across;
      if (along >= period / 2 - 2 && along < period / 2 + 2) mask[i] = 0, truth[i] = NAN;
    }
    std::vector<float> psi(truth.size());
    for (size_t i = 0; i < truth.size(); ++i) psi[i] = mask[i] ? wrapped(truth[i]) : 0.0f;
    std::vector<float> out(psi.size());
    volume_report report;
    v.wraps = {false, !s.along_x, s.along_x};
    ASSERT_TRUE(unwrap_volume("v", psi.data(), mask.data(), nullptr, v, s.method, 2, out.data(), &report).ok())
        << name;
    EXPECT_EQ(fraction_right(out, truth), 1.0) << name;
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(std::isnan(out[i]), mask[i] == 0) << name << ", voxel " << i;
    const size_t plane = static_cast<size_t>(v.rows) * v.cols;
    for (size_t line = 0; line < static_cast<size_t>(s.depth) * (s.along_x ? v.rows : v.cols); ++line) {
      const size_t first = s.along_x ? line * v.cols : (line / v.cols) * plane + line % v.cols;
      const size_t last = s.along_x ? first + v.cols - 1 : first + plane - v.cols;
      ASSERT_LT(std::fabs(out[last] - out[first]), kPi) << name << ", line " << line;
    }
  }
}

// A noisy surface periodic both ways, on a torus: its loops across both
// edges hold residues like any other, the flow's network has no border
// (no arc to the ground), and the result runs on over both edges.
TEST(Volume, TheFlowUnwrapsANoisyTorus) {
  volume_shape v = shape_of(1, 64, 80);
  std::vector<double> truth(v.voxels());
  for (size_t i = 0; i < truth.size(); ++i) {
    const double x = 2 * kPi * static_cast<double>(i % v.cols) / v.cols, y = 2 * kPi * static_cast<double>(i / v.cols) / v.rows;
    truth[i] = 14.0 * std::sin(x) * std::cos(y) + 9.0 * std::cos(2 * y);
  }
  const std::vector<float> psi = wrap_all(truth, 0.5, 3);
  v.wraps = {false, true, true};
  for (const bool weighted : {false, true}) {
    const std::vector<float> weights(psi.size(), 1.0f);
    std::vector<float> out(psi.size());
    volume_report report;
    const engine_status status = unwrap_volume("v", psi.data(), nullptr, weighted ? weights.data() : nullptr, v,
                                               unwrap_method::automatic, 2, out.data(), &report);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(report.path, unwrap_method::mcf);
    EXPECT_GT(report.residues, 0u);
    EXPECT_GE(fraction_right(out, truth), 0.999) << (weighted ? "weights" : "derived costs");
  }
}

TEST(Volume, ResiduesOfAVortexLineThroughTheVolume) {
  // A vortex through (y, x) = (5.5, 6.5), along z: one residue in each x-y
  // plane, none in the others.
  const volume_shape v = shape_of(7, 12, 14);
  std::vector<float> psi(v.voxels());
  for (size_t i = 0; i < psi.size(); ++i) {
    const int x = static_cast<int>(i % v.cols), y = static_cast<int>((i / v.cols) % v.rows);
    psi[i] = wrapped(std::atan2(y - 5.5, x - 6.5));
  }
  size_t loops = 0;
  EXPECT_EQ(count_volume_residues(psi.data(), nullptr, v, &loops), 7u);
  EXPECT_EQ(loops, 7u * 11 * 13 + 6u * 12 * 13 + 6u * 11 * 14);
}

TEST(Volume, MethodsThatCannotTakeAVolumeSaySo) {
  const volume_shape v = shape_of(2, 4, 5);
  std::vector<float> psi(v.voxels(), 0.5f), out(v.voxels()), weights(v.voxels(), 1.0f);
  volume_report report;
  engine_status s = unwrap_volume("v.npy", psi.data(), nullptr, nullptr, v, unwrap_method::mcf, 1, out.data(), &report);
  EXPECT_EQ(s.kind, failure_kind::bad_input);
  EXPECT_EQ(s.message,
            "the mcf method unwraps maps, not volumes (a volume's residues form strings, not points); use ls, "
            "quality or auto");
  s = unwrap_volume("v.npy", psi.data(), nullptr, weights.data(), v, unwrap_method::quality, 1, out.data(), &report);
  EXPECT_EQ(s.kind, failure_kind::bad_input);
  EXPECT_NE(s.message.find("v.npy: the quality method takes its quality from the phase, not weights"),
            std::string::npos)
      << s.message;
  std::vector<unsigned char> none(v.voxels(), 0);
  s = unwrap_volume("v.npy", psi.data(), none.data(), nullptr, v, unwrap_method::ls, 1, out.data(), &report);
  EXPECT_EQ(s.kind, failure_kind::bad_input);
}

}  // namespace
