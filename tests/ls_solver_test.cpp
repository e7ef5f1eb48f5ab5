// The least-squares methods on whichever back end this binary is linked with:
// against a direct solve of the normal equations, and on the cases that
// matter (clean, noisy, masked, heavy noise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <tuple>
#include <random>
#include <vector>

#include "solve/least_squares/ls_solver.h"
#include "solve/methods/unwrap_map.h"
#include "synthetic_phase.h"
#include "test_backends.h"
#include "test_support.h"

namespace {

const double kPi = 3.14159265358979323846;

double wrap_d(double d) { return d - 2 * kPi * std::round(d / (2 * kPi)); }

// Solves A phi = b with A = D^T W D, b = D^T W wrap(D psi) over the valid
// pixels, in double by Gaussian elimination, with the mean fixed to 0.
std::vector<double> direct_solution(const std::vector<float>& psi, const std::vector<unsigned char>& valid, int rows,
                                    int cols) {
  const int n = rows * cols;
  std::vector<double> A(static_cast<size_t>(n) * n, 0.0), b(n, 0.0);
  auto edge = [&](int i, int j) {
    if (!valid[i] || !valid[j]) return;
    const double d = wrap_d(static_cast<double>(psi[j]) - psi[i]);
    A[i * n + i] += 1, A[j * n + j] += 1, A[i * n + j] -= 1, A[j * n + i] -= 1;
    b[i] -= d, b[j] += d;
  };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      if (x + 1 < cols) edge(y * cols + x, y * cols + x + 1);
      if (y + 1 < rows) edge(y * cols + x, (y + 1) * cols + x);
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (valid[i] && valid[j]) A[i * n + j] += 1.0;  // the mean of the valid pixels is 0
      else if (i == j) A[i * n + j] += 1.0;            // invalid pixels: 0
  for (int c = 0; c < n; ++c) {  // elimination with partial pivoting
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[r * n + c]) > std::fabs(A[pivot * n + c])) pivot = r;
    for (int k = 0; k < n; ++k) std::swap(A[c * n + k], A[pivot * n + k]);
    std::swap(b[c], b[pivot]);
    for (int r = c + 1; r < n; ++r) {
      const double f = A[r * n + c] / A[c * n + c];
      for (int k = c; k < n; ++k) A[r * n + k] -= f * A[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= A[r * n + k] * x[k];
    x[r] = s / A[r * n + r];
  }
  return x;
}

using LeastSquares = BackendTest;

TEST_P(LeastSquares, SolverMatchesTheNormalEquationsOnATinyGrid) {
  const int rows = 5, cols = 7, n = rows * cols;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> phase(-3.1f, 3.1f);
  std::vector<float> psi(n);
  for (float& v : psi) v = phase(rng);  // rough, so that the wraps matter

  for (int masked = 0; masked < 2; ++masked) {
    std::vector<unsigned char> valid(n, 1);
    if (masked) valid[8] = valid[9] = valid[30] = 0;
    std::vector<float> wx(n, 0.0f), wy(n, 0.0f), clean = psi;
    for (int i = 0; i < n; ++i) {
      if (!valid[i]) clean[i] = 0.0f;
      if ((i % cols) + 1 < cols) wx[i] = valid[i] && valid[i + 1];
      if (i + cols < n) wy[i] = valid[i] && valid[i + cols];
    }
    for (bool fast : {true, false}) {
      transform_context t;
      ls_buffers s;
      ASSERT_STATUS_OK(create_transform_context(&t, ops(), rows, cols, fast));
      ASSERT_STATUS_OK(create_ls_buffers(ops(), &s, rows, cols, masked, false, false));
      ASSERT_STATUS_OK(load_ls_frame(s, clean.data(), masked ? wx.data() : nullptr, masked ? wy.data() : nullptr));
      std::vector<float> phi(n, 0.0f);
      ASSERT_STATUS_OK(ops().upload(s.d_phi, phi.data(), n * sizeof(float)));
      int iterations = 0;
      ASSERT_STATUS_OK(solve_wrapped_ls(t, s, s.d_psi, s.d_base_wx, s.d_base_wy, s.d_phi, &iterations));
      ASSERT_STATUS_OK(ops().synchronize());
      ASSERT_STATUS_OK(ops().download(phi.data(), s.d_phi, n * sizeof(float)));
      release_ls_buffers(&s);
      release_transform_context(&t);

      const std::vector<double> expected = direct_solution(psi, valid, rows, cols);
      double mean = 0;
      int count = 0;
      for (int i = 0; i < n; ++i)
        if (valid[i]) mean += phi[i], ++count;
      mean /= count;
      for (int i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        EXPECT_NEAR(phi[i] - mean, expected[i], 2e-4)
            << "pixel " << i << (masked ? " masked" : "") << (fast ? " fft" : " gemm");
      }
    }
  }
}

// The least-squares fit of psi's wrapped differences on back end o into
// fit, with edge weights wx and wy (null: one Poisson solve), and the
// conjugate-gradient iterations it took.
void fit_wrapped(const backend_ops& o, const std::vector<float>& psi, int rows, int cols, const float* wx,
                 const float* wy, std::vector<float>* fit, int* iterations) {
  const size_t n = static_cast<size_t>(rows) * cols;
  transform_context t;
  ls_buffers s;
  ASSERT_STATUS_OK(create_transform_context(&t, o, rows, cols, true));
  ASSERT_STATUS_OK(create_ls_buffers(o, &s, rows, cols, wx != nullptr, false, false));
  ASSERT_STATUS_OK(load_ls_frame(s, psi.data(), wx, wy));
  ASSERT_STATUS_OK(solve_wrapped_ls(t, s, s.d_psi, wx ? s.d_base_wx : nullptr, wy ? s.d_base_wy : nullptr, s.d_phi,
                                    iterations, 40));
  fit->resize(n);
  ASSERT_STATUS_OK(o.synchronize());
  ASSERT_STATUS_OK(o.download(fit->data(), s.d_phi, n * sizeof(float)));
  release_ls_buffers(&s);
  release_transform_context(&t);
}

// A back end that fuses the unit-weight solves must give the results of the
// same back end running its transforms and sweeps one by one: the Poisson
// solution to float rounding, and the unwrapped map pixel for pixel. Shapes
// of every parity, single rows and columns included, on noisy maps whose fit
// sits far from the wrapped values; and tall maps, whose spectrum is solved
// in several blocks of columns, the last one narrower, on gentler and less
// noisy maps (on a steep noisy map this large, rounding differences between
// the paths put some pixel on either side of a tie).
TEST_P(LeastSquares, FusedSolvesMatchTheStepByStepPath) {
  if (!ops().poisson_solve || !ops().ls_unwrap) GTEST_SKIP() << "this back end fuses no solves";
  backend_ops step_by_step = ops();
  step_by_step.poisson_solve = nullptr;
  step_by_step.ls_unwrap = nullptr;
  const struct {
    int rows, cols;
    double height;  // of the surface, in units of rows + cols
    float noise;
  } shapes[] = {{48, 64, 0.4, 0.6f},  {37, 53, 0.4, 0.6f}, {36, 53, 0.4, 0.6f},      {37, 52, 0.4, 0.6f},
                {1, 100, 0.4, 0.6f},  {100, 1, 0.4, 0.6f}, {2, 3, 0.4, 0.6f},        {1, 1, 0.4, 0.6f},
                {1100, 60, 0.02, 0.3f}, {2100, 21, 0.02, 0.3f}};
  for (const auto& shape : shapes) {
    const int rows = shape.rows, cols = shape.cols;
    const size_t n = static_cast<size_t>(rows) * cols;
    const std::vector<float> truth = synthetic_surface(rows, cols, shape.height * (rows + cols));
    std::mt19937 rng(rows * 1000 + cols);
    std::normal_distribution<float> noise(0.0f, shape.noise);
    std::vector<float> noisy = truth;
    for (float& v : noisy) v += noise(rng);
    const std::vector<float> psi = wrap_phases(noisy);

    // The Poisson solve of the wrapped divergence, both ways.
    std::vector<float> fit[2];
    int iterations = 0;
    for (int fused = 0; fused < 2; ++fused)
      ASSERT_NO_FATAL_FAILURE(
          fit_wrapped(fused ? ops() : step_by_step, psi, rows, cols, nullptr, nullptr, &fit[fused], &iterations));
    double largest = 0.0;
    for (float v : fit[0]) largest = std::max(largest, std::fabs(static_cast<double>(v)));
    for (size_t i = 0; i < n; ++i)
      ASSERT_NEAR(fit[1][i], fit[0][i], 1e-5 * largest + 1e-6) << rows << " x " << cols << ", pixel " << i;

    // The whole unwrap, both ways.
    std::vector<float> out[2];
    for (int fused = 0; fused < 2; ++fused) {
      out[fused].resize(n);
      unwrap_report report;
      unwrap_settings settings;
      settings.method = unwrap_method::ls;
      ASSERT_STATUS_OK(unwrap_map(fused ? ops() : step_by_step, psi.data(), nullptr, rows, cols, settings,
                                  out[fused].data(), &report));
    }
    for (size_t i = 0; i < n; ++i)
      ASSERT_NEAR(out[1][i], out[0][i], 1e-4) << rows << " x " << cols << ", pixel " << i;
  }
}

// Conjugate gradients with the back end's fused steps (the Laplacian with
// its dot product, the step with the residual's norm, the Poisson solve with
// its dot product) must follow the same iterates as with the operations,
// transforms and dot products one by one: the same number of iterations and
// the same fit to float rounding. A weighted map with a band of low weights,
// on two parities.
TEST_P(LeastSquares, FusedConjugateGradientStepsMatchTheSeparateOnes) {
  if (!ops().laplacian_dot || !ops().cg_step_dot || !ops().poisson_solve)
    GTEST_SKIP() << "this back end fuses no conjugate-gradient steps";
  backend_ops separate = ops();
  separate.laplacian_dot = nullptr;
  separate.cg_step_dot = nullptr;
  separate.poisson_solve = nullptr;
  separate.ls_unwrap = nullptr;
  for (const auto& shape : {std::make_pair(64, 96), std::make_pair(37, 53)}) {
    const int rows = shape.first, cols = shape.second;
    const size_t n = static_cast<size_t>(rows) * cols;
    std::vector<float> noisy = synthetic_surface(rows, cols, 0.3 * (rows + cols));
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    for (float& v : noisy) v += noise(rng);
    const std::vector<float> psi = wrap_phases(noisy);
    std::vector<float> wx(n, 1.0f), wy(n, 1.0f);
    for (int y = rows / 3; y < rows / 2; ++y)
      for (int x = 0; x < cols; ++x) wx[static_cast<size_t>(y) * cols + x] = wy[static_cast<size_t>(y) * cols + x] = 0.05f;
    std::vector<float> fit[2];
    int iterations[2] = {0, 0};
    for (int fused = 0; fused < 2; ++fused)
      ASSERT_NO_FATAL_FAILURE(fit_wrapped(fused ? ops() : separate, psi, rows, cols, wx.data(), wy.data(), &fit[fused],
                                          &iterations[fused]));
    EXPECT_GT(iterations[0], 3) << rows << " x " << cols;
    EXPECT_EQ(iterations[1], iterations[0]) << rows << " x " << cols;
    double largest = 0.0;
    for (float v : fit[0]) largest = std::max(largest, std::fabs(static_cast<double>(v)));
    for (size_t i = 0; i < n; ++i)
      ASSERT_NEAR(fit[1][i], fit[0][i], 1e-4 * largest) << rows << " x " << cols << ", pixel " << i;
  }
}

struct accuracy_case {
  const char* label;
  double sigma;           // phase noise, rad
  bool hole;              // a disc of NaN in the input
  unwrap_method method;
  int refine;
  double at_least;        // fraction of valid pixels right
};

class Methods : public testing::TestWithParam<std::tuple<std::string, accuracy_case>> {
 protected:
  void SetUp() override {
    std::string why;
    ops_ = test_support::backend_named(std::get<0>(GetParam()), &why);
    if (!ops_) GTEST_SKIP() << std::get<0>(GetParam()) << " back end not run: " << why;
  }
  const backend_ops* ops_ = nullptr;
};

TEST_P(Methods, GetThePixelsRight) {
  const accuracy_case c = std::get<1>(GetParam());
  const int rows = 480, cols = 640;
  const std::vector<float> truth = synthetic_surface(rows, cols, 75.0);  // about 150 rad of range
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(c.sigma));
  std::vector<float> noisy = truth;
  if (c.sigma > 0)
    for (float& v : noisy) v += noise(rng);
  std::vector<float> psi = wrap_phases(noisy);
  std::vector<unsigned char> valid(psi.size(), 1);
  size_t invalid = 0;
  if (c.hole)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        if ((y - 240) * (y - 240) + (x - 300) * (x - 300) < 70 * 70) {
          psi[y * cols + x] = NAN;
          valid[y * cols + x] = 0;
          ++invalid;
        }

  unwrap_settings settings;
  settings.method = c.method;
  settings.refine = c.refine;
  std::vector<float> out(psi.size());
  unwrap_report report;
  ASSERT_STATUS_OK(unwrap_map(*ops_, psi.data(), invalid ? valid.data() : nullptr, rows, cols, settings, out.data(),
                              &report));

  std::vector<float> scored_truth = truth;
  size_t nan_out = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if (!valid[i]) {
      scored_truth[i] = NAN;  // left out of the score
      nan_out += std::isnan(out[i]);
    }
  // Right means on the right multiple of 2*pi: the noise itself stays in the result.
  const double fraction = test_support::fraction_congruent(out, scored_truth, kPi);
  EXPECT_GE(fraction, c.at_least) << c.label;
  EXPECT_EQ(nan_out, invalid) << c.label << ": invalid pixels come out as NaN";
  std::cout << "[ figure   ] " << c.label << ": " << 100.0 * fraction << " % right, " << report.cg_iterations
            << " CG iterations\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Methods,
    testing::Combine(testing::ValuesIn(test_support::backend_names()), testing::Values(
        accuracy_case{"clean, default ls", 0.0, false, unwrap_method::ls, 0, 1.0},
        accuracy_case{"noise 0.3, default ls", 0.3, false, unwrap_method::ls, 0, 0.999},
        accuracy_case{"noise 0.5, ls refined until stable", 0.5, false, unwrap_method::ls, kRefineAuto, 0.999},
        accuracy_case{"NaN hole, noise 0.3, ls", 0.3, true, unwrap_method::ls, 0, 0.999},
        accuracy_case{"noise 0.7, irls", 0.7, false, unwrap_method::irls, 0, 0.999},
        accuracy_case{"clean, mcf", 0.0, false, unwrap_method::mcf, 0, 1.0},
        accuracy_case{"NaN hole, noise 0.3, mcf", 0.3, true, unwrap_method::mcf, 0, 0.9999},
        accuracy_case{"noise 0.7, mcf", 0.7, false, unwrap_method::mcf, 0, 0.999})),
    [](const testing::TestParamInfo<std::tuple<std::string, accuracy_case>>& info) {
      std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param).label;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_P(LeastSquares, LaplacianFailsWhereTheDefaultSucceeds) {
  // The reason for the default: at sigma = 0.3 the Laplacian estimate puts
  // most pixels on the wrong multiple of 2*pi.
  const std::vector<float> truth = synthetic_surface(480, 640, 75.0);
  const std::vector<float> noisy = test_support::with_noise(truth, 0.3f, 42);
  const std::vector<float> psi = wrap_phases(noisy);
  std::vector<float> out(psi.size());
  unwrap_settings settings;
  settings.method = unwrap_method::laplacian;
  unwrap_report report;
  ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), nullptr, 480, 640, settings, out.data(), &report));
  EXPECT_LT(test_support::fraction_congruent(out, truth, kPi), 0.9);
}

// Ramps whose zero-mean least-squares estimate lands on rounding ties: a
// 1 x 100 ramp over 10 pi, and three ramps of 2, 4 and 6 pi in the rows of a
// 3 x 100 map with only the steepest one valid. Every valid pixel must come
// out on the ramp, up to one constant turn, whatever the method.
TEST_P(LeastSquares, RampsOnRoundingTiesComeOutWhole) {
  struct ramp_case {
    const char* label;
    int rows;
    bool mask_first_rows;
  } ramps[] = {{"1 x 100 ramp over 10 pi", 1, false}, {"6 pi ramp beside two masked ones", 3, true}};
  struct method_case {
    unwrap_method method;
    int refine;
  } methods[] = {{unwrap_method::ls, 0}, {unwrap_method::irls, 0}, {unwrap_method::ls, kRefineAuto},
                 {unwrap_method::laplacian, 1}};
  const int cols = 100;
  for (const ramp_case& r : ramps)
    for (const method_case& m : methods) {
      if (m.method == unwrap_method::laplacian && r.mask_first_rows) continue;  // it takes no invalid pixels
      std::vector<float> truth(static_cast<size_t>(r.rows) * cols);
      std::vector<unsigned char> valid(truth.size(), 1);
      for (int y = 0; y < r.rows; ++y)
        for (int x = 0; x < cols; ++x) {
          const double span = r.rows == 1 ? 10 * kPi : 2 * kPi * (y + 1);
          truth[y * cols + x] = static_cast<float>(span * x / (cols - 1));
          if (r.mask_first_rows && y < 2) valid[y * cols + x] = 0;
        }
      std::vector<float> psi = wrap_phases(truth);
      for (size_t i = 0; i < psi.size(); ++i)
        if (!valid[i]) psi[i] = NAN, truth[i] = NAN;
      unwrap_settings settings;
      settings.method = m.method;
      settings.refine = m.refine;
      std::vector<float> out(psi.size());
      unwrap_report report;
      ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), r.mask_first_rows ? valid.data() : nullptr, r.rows, cols,
                                  settings, out.data(), &report));
      EXPECT_EQ(test_support::fraction_congruent(out, truth), 1.0)
          << r.label << ", " << method_name(m.method) << " refine " << m.refine;
    }
}

// A band of pure noise through a clean map: weighting it 0 leaves it out of
// the fit like a mask would, and the rest comes out right; weights of 1
// everywhere give the unweighted result.
TEST_P(LeastSquares, QualityWeightsLeaveBadPixelsOutOfTheFit) {
  const int rows = 96, cols = 128;
  const std::vector<float> truth = synthetic_surface(rows, cols, 30.0);
  std::vector<float> psi = wrap_phases(truth);
  std::vector<float> weights(psi.size(), 1.0f), scored = truth;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> garbage(-3.14f, 3.14f);
  for (int y = 0; y < rows; ++y)
    for (int x = 60; x < 66; ++x) {
      psi[y * cols + x] = garbage(rng);
      weights[y * cols + x] = 0.0f;
      scored[y * cols + x] = NAN;  // not scored: the noise is the data there
    }
  for (unwrap_method method : {unwrap_method::ls, unwrap_method::irls}) {
    unwrap_settings settings;
    settings.method = method;
    std::vector<float> plain(psi.size()), weighted(psi.size()), ones(psi.size());
    unwrap_report report;
    ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), nullptr, rows, cols, settings, plain.data(), &report));
    ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), nullptr, rows, cols, settings, weighted.data(), &report,
                                weights.data()));
    EXPECT_EQ(test_support::fraction_congruent(weighted, scored), 1.0) << method_name(method);
    if (method == unwrap_method::ls) {  // irls is robust to the band by itself
      EXPECT_LT(test_support::fraction_congruent(plain, scored), 0.999) << "ls: the band hurts without weights";
    }
    const std::vector<float> all_ones(psi.size(), 1.0f);
    ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), nullptr, rows, cols, settings, ones.data(), &report,
                                all_ones.data()));
    EXPECT_GE(test_support::fraction_congruent(ones, plain), 0.9999) << method_name(method);
  }
}

// One map_unwrapper through frames that differ in their invalid pixels and
// weights gives each frame what a fresh unwrap_map gives it.
TEST_P(LeastSquares, FramesInTurnMatchSingleMaps) {
  const int rows = 40, cols = 52;
  std::vector<std::vector<float>> frames;
  for (double amplitude : {5.0, 12.0, 20.0, 8.0}) frames.push_back(wrap_phases(synthetic_surface(rows, cols, amplitude)));
  std::vector<unsigned char> holes(frames[0].size(), 1);
  for (int i = 300; i < 340; ++i) holes[i] = 0;
  std::vector<float> weights(frames[0].size(), 0.8f);
  for (int i = 0; i < 200; ++i) weights[i] = 0.1f;
  struct frame_input {
    const unsigned char* valid;
    const float* weights;
  } inputs[] = {{nullptr, nullptr}, {holes.data(), nullptr}, {nullptr, weights.data()}, {nullptr, nullptr}};
  for (unwrap_method method : {unwrap_method::ls, unwrap_method::irls}) {
    unwrap_settings settings;
    settings.method = method;
    map_unwrapper unwrapper(ops(), rows, cols, settings);
    for (size_t f = 0; f < frames.size(); ++f) {
      std::vector<float> in_turn(frames[f].size()), single(frames[f].size());
      unwrap_report report;
      ASSERT_STATUS_OK(unwrapper.unwrap(frames[f].data(), inputs[f].valid, inputs[f].weights, in_turn.data(), &report));
      ASSERT_STATUS_OK(unwrap_map(ops(), frames[f].data(), inputs[f].valid, rows, cols, settings, single.data(),
                                  &report, inputs[f].weights));
      for (size_t i = 0; i < single.size(); ++i)
        ASSERT_TRUE(std::isnan(single[i]) ? std::isnan(in_turn[i]) : std::fabs(single[i] - in_turn[i]) < 1e-4f)
            << method_name(method) << " frame " << f << " pixel " << i;
    }
  }
}

// The automatic method's choice: least squares on a clean map, the flow on a
// noisy one, at any size.
TEST_P(LeastSquares, AutomaticMethodChoosesByResiduesAndSize) {
  struct choice_case {
    int rows, cols;
    float sigma;
    unwrap_method path;
  } cases[] = {{120, 160, 0.0f, unwrap_method::ls},
               {120, 160, 0.9f, unwrap_method::mcf},
               {1100, 1000, 0.9f, unwrap_method::mcf}};
  for (const choice_case& c : cases) {
    const std::vector<float> truth = synthetic_surface(c.rows, c.cols, 10.0);
    std::vector<float> noisy = truth;
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, c.sigma > 0 ? c.sigma : 1.0f);
    if (c.sigma > 0)
      for (float& v : noisy) v += noise(rng);
    const std::vector<float> psi = wrap_phases(noisy);
    unwrap_settings settings;  // auto, the default
    std::vector<float> out(psi.size());
    unwrap_report report;
    ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), nullptr, c.rows, c.cols, settings, out.data(), &report));
    EXPECT_EQ(report.path, c.path) << c.rows << " x " << c.cols << ", sigma " << c.sigma;
    EXPECT_EQ(report.residues > 0, c.sigma > 0);
    EXPECT_GE(test_support::fraction_congruent(out, truth, static_cast<float>(kPi)), c.sigma > 0 ? 0.99 : 1.0);
  }
}

// Residues are as dense as they are among the valid pixels: ten in a band
// that a mask leaves of a 200 x 200 map are 0.025 % of all its loops but
// 0.085 % of the band's, where least squares is no longer safe.
TEST_P(LeastSquares, AutomaticMethodCountsResiduesAmongValidLoops) {
  const int rows = 200, cols = 200;
  std::vector<float> phase(static_cast<size_t>(rows) * cols);
  std::vector<unsigned char> valid(phase.size());
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      double p = 0.05 * x + 0.02 * y;
      for (int k = 0; k < 5; ++k) {  // five vortex pairs inside the band
        const double cy = 15.5 + 7 * k, ca = 20.5 + 30 * k, cb = ca + 9;
        p += std::atan2(y - cy, x - ca) - std::atan2(y - cy, x - cb);
      }
      phase[static_cast<size_t>(y) * cols + x] = static_cast<float>(p);
      valid[static_cast<size_t>(y) * cols + x] = y < 60;
    }
  const std::vector<float> psi = wrap_phases(phase);
  unwrap_settings settings;  // auto
  std::vector<float> out(psi.size());
  unwrap_report report;
  ASSERT_STATUS_OK(unwrap_map(ops(), psi.data(), valid.data(), rows, cols, settings, out.data(), &report));
  EXPECT_EQ(report.residues, 10u);
  EXPECT_EQ(report.path, unwrap_method::mcf);
}

INSTANTIATE_TEST_SUITE_P(Backends, LeastSquares, testing::ValuesIn(test_support::backend_names()),
                         backend_param_name);

}  // namespace
