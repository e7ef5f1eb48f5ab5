// The fast DCT against the matrix products, and unwrapping maps of any shape,
// on whichever back end this binary is linked with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include <tuple>

#include "core/dct_matrix.h"
#include "gpu/transform2d.h"
#include "kernels/dct_fft_steps.h"
#include "solve/methods/unwrap_map.h"
#include "synthetic_phase.h"
#include "test_backends.h"
#include "test_support.h"

namespace {

struct shape {
  int rows, cols;
};

// The value depends only on the running index and stays within 1.3 in magnitude, so the absolute
// tolerances below mean the same for every shape.
std::vector<float> test_image(int rows, int cols) {
  std::vector<float> v(static_cast<size_t>(rows) * cols);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.71f * i) + 0.3f * std::cos(0.05f * i);
  return v;
}

// Device buffer filled from host data.
float* upload(const backend_ops& ops, const std::vector<float>& host) {
  // The caller owns the returned buffer and gives it back through ops.free. The checks here are
  // EXPECT, since gtest's fatal checks can only be used in functions returning void.
  float* d = nullptr;
  EXPECT_STATUS_OK(ops.alloc(&d, host.size() * sizeof(float)));
  EXPECT_STATUS_OK(ops.upload(d, host.data(), host.size() * sizeof(float)));
  return d;
}

std::vector<float> download(const backend_ops& ops, const float* d, size_t n) {
  std::vector<float> host(n);
  // Synchronizing first means that a transform which only queued its work has finished before its
  // result is copied to the host.
  EXPECT_STATUS_OK(ops.synchronize());
  EXPECT_STATUS_OK(ops.download(host.data(), d, n * sizeof(float)));
  return host;
}

// gtest allows only letters, digits and underscores in a test name, hence the "x": shape{7, 11}
// gives "7x11".
std::string shape_name(const shape& s) { return std::to_string(s.rows) + "x" + std::to_string(s.cols); }

// A test over one back end and one shape.
class FastTransform : public testing::TestWithParam<std::tuple<std::string, shape>> {
 protected:
  void SetUp() override {
    std::string why;
    ops_ = test_support::backend_named(std::get<0>(GetParam()), &why);
    // Skipping in SetUp keeps gtest from running the test body, so ops() below never dereferences
    // a null ops_ there.
    if (!ops_) GTEST_SKIP() << std::get<0>(GetParam()) << " back end not run: " << why;
  }
  const backend_ops& ops() const { return *ops_; }
  const backend_ops* ops_ = nullptr;
};

TEST_P(FastTransform, MatchesTheMatrixProductsBothWays) {
  const auto [rows, cols] = std::get<1>(GetParam());
  const size_t n = static_cast<size_t>(rows) * cols;
  const std::vector<float> x = test_image(rows, cols);

  // The two contexts differ only in the last argument of their creation: false selects the matrix
  // products, true the fast transform.
  transform_context gemm, fast;
  ASSERT_STATUS_OK(create_transform_context(&gemm, ops(), rows, cols, false));
  ASSERT_STATUS_OK(create_transform_context(&fast, ops(), rows, cols, true));

  float* X = upload(ops(), x);
  // The scratch buffer starts at 1e20 rather than zero, so a transform that read it before writing
  // it would spoil its output visibly.
  float* T = upload(ops(), std::vector<float>(n, 1e20f));
  float* Y_gemm = upload(ops(), std::vector<float>(n));
  float* Y_fast = upload(ops(), std::vector<float>(n));
  // Both directions start from the same image X. The inverse is thus compared on its own and does
  // not inherit errors of the forward pass.
  for (int direction = 0; direction < 2; ++direction) {
    if (direction == 0) {
      ASSERT_STATUS_OK(forward_transform(gemm, X, T, Y_gemm));
      ASSERT_STATUS_OK(forward_transform(fast, X, T, Y_fast));
    } else {
      ASSERT_STATUS_OK(inverse_transform(gemm, X, T, Y_gemm));
      ASSERT_STATUS_OK(inverse_transform(fast, X, T, Y_fast));
    }
    const std::vector<float> a = download(ops(), Y_gemm, n), b = download(ops(), Y_fast, n);
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i)
      if (std::fabs(a[i] - b[i]) > worst) worst = std::fabs(a[i] - b[i]), at = i;
    // An orthonormal transform keeps the sum of squares, so a single coefficient can reach sqrt(n)
    // times the RMS of the image, and the bound grows likewise: about 2.1e-5 for 1x1 and 0.011 for
    // 480x640.
    EXPECT_LT(worst, 2e-5 * std::sqrt(static_cast<double>(n)) + 1e-6)
        << rows << "x" << cols << (direction ? " inverse" : " forward") << ", worst at " << at;
  }
  EXPECT_EQ(download(ops(), X, n), x) << "the input is left as it was";

  // In place, forward then inverse returns the image.
  ASSERT_STATUS_OK(forward_transform(fast, X, T, X));
  // Input and output may be one buffer, while T stays separate. The scales of the two directions
  // must cancel, as no factor of n is divided out afterwards.
  ASSERT_STATUS_OK(inverse_transform(fast, X, T, X));
  const std::vector<float> back = download(ops(), X, n);
  for (size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 1e-5) << i;

  for (float* p : {X, T, Y_gemm, Y_fast}) ops().free(p);
  release_transform_context(&gemm);
  release_transform_context(&fast);
}

// The shapes cover a single pixel, a single row and column, odd and even sides, and a full image;
// each is crossed with each back end name.
INSTANTIATE_TEST_SUITE_P(Shapes, FastTransform,
                         testing::Combine(testing::ValuesIn(test_support::backend_names()),
                                          testing::Values(shape{1, 1}, shape{1, 17}, shape{13, 1}, shape{2, 3},
                                                          shape{7, 11}, shape{31, 64}, shape{480, 640})),
                         [](const testing::TestParamInfo<std::tuple<std::string, shape>>& info) {
                           return std::get<0>(info.param) + "_" + shape_name(std::get<1>(info.param));
                         });

// The GPU's fast transform is a real FFT wrapped in the steps of
// dct_fft_steps.h; here the same steps run around a direct DFT on the host.
TEST(DctFftSteps, ReorderAndTwiddlesGiveTheOrthonormalDctAndItsInverse) {
  // The lengths mix odd, even, prime and power-of-two values; n = 1 leaves just the constant term,
  // and even n adds a middle bin at n/2.
  for (int n : {1, 2, 3, 4, 5, 8, 13, 16, 31}) {
    std::vector<double> x(n);
    for (int j = 0; j < n; ++j) x[j] = std::sin(1.3 * j) + 0.2 * j;
    const dct_fft_tables t = make_dct_fft_tables(n);
    const std::vector<double> c = dct2_matrix(n);
    const double pi = 3.14159265358979323846;

    // Slot m of the reordered signal reads x[makhoul_source(m, n)]. The elements of V start at
    // zero, which the += below relies on.
    std::vector<std::complex<double>> V(n);
    for (int k = 0; k < n; ++k)
      for (int m = 0; m < n; ++m) V[k] += x[makhoul_source(m, n)] * std::polar(1.0, -2 * pi * k * m / n);
    std::vector<float> y(n);
    // The input is real, so V[k] equals conj(V[n - k]) and the upper bins can be rebuilt: for n =
    // 5, k = 3 takes the conjugate of V[2].
    for (int k = 0; k < n; ++k) {
      // Only the half spectrum k <= n/2 exists after a real FFT.
      const std::complex<double> v = k <= n / 2 ? V[k] : std::conj(V[n - k]);
      y[k] = dct2_from_spectrum(static_cast<float>(v.real()), static_cast<float>(v.imag()), t.cos_k[k], t.sin_k[k],
                                t.scale[k]);
      double expected = 0;
      // The matrix is stored row-major, with coefficient k in row k and sample j in column j.
      for (int j = 0; j < n; ++j) expected += c[k * n + j] * x[j];
      EXPECT_NEAR(y[k], expected, 1e-5) << "n=" << n << " k=" << k;
    }

    // Inverse: half spectrum from the coefficients, Hermitian extension, real inverse DFT.
    std::vector<std::complex<double>> W(n);
    // Each step fills bin k and its mirror n - k: for n = 5, k = 1 gives bins 1 and 4, and k = 2
    // gives bins 2 and 3. For n = 4, bin 2 is its own mirror.
    for (int k = 0; k <= n / 2; ++k) {
      float re, im;
      // Coefficient k is paired with n - k. For k = 0 the partner would be y[n], past the end, so
      // zeros stand in for it and its scale.
      dct3_to_spectrum(y[k], k == 0 ? 0.0f : y[n - k], t.cos_k[k], t.sin_k[k], t.inverse_scale[k],
                       k == 0 ? 0.0f : t.inverse_scale[n - k], &re, &im);
      W[k] = {re, im};
      // Without the guard, k = 0 would write W[n], one past the end.
      if (k > 0) W[n - k] = std::conj(W[k]);
    }
    for (int m = 0; m < n; ++m) {
      std::complex<double> v = 0;
      // This sum is not divided by n, so the spectrum must already carry that factor. The result
      // comes out in the reordered sequence, which is why it is compared through makhoul_source.
      for (int k = 0; k < n; ++k) v += W[k] * std::polar(1.0, 2 * pi * k * m / n);
      EXPECT_NEAR(v.real(), x[makhoul_source(m, n)], 1e-5) << "n=" << n << " m=" << m;
    }
  }
}

struct map_case {
  int rows, cols;
  transform_kind transform;
};

class UnwrapMap : public testing::TestWithParam<std::tuple<std::string, map_case>> {
 protected:
  void SetUp() override {
    std::string why;
    ops_ = test_support::backend_named(std::get<0>(GetParam()), &why);
    if (!ops_) GTEST_SKIP() << std::get<0>(GetParam()) << " back end not run: " << why;
  }
  const backend_ops* ops_ = nullptr;
};

TEST_P(UnwrapMap, RecoversASmoothSurfaceOfAnyShape) {
  const map_case c = std::get<1>(GetParam());
  // The amplitude follows the longer side, 0.05 for 1x1 and 12.85 for 1x257, so that small maps do
  // not get steep: neighbours must stay less than half a turn apart to be unwrapped.
  const double amplitude = std::min(20.0, 0.05 * std::max(c.rows, c.cols));
  const std::vector<float> truth = synthetic_surface(c.rows, c.cols, amplitude);
  const std::vector<float> wrapped = wrap_phases(truth);
  std::vector<float> out(wrapped.size());
  unwrap_settings settings;
  settings.transform = c.transform;
  // Method and refinement are fixed, so only the shape, the transform and the back end vary
  // between cases.
  settings.method = unwrap_method::laplacian;
  settings.refine = 0;
  unwrap_report report;
  ASSERT_STATUS_OK(unwrap_map(*ops_, wrapped.data(), nullptr, c.rows, c.cols, settings, out.data(), &report));
  EXPECT_GE(report.ms, 0.0f);
  // One pixel in a thousand may miss: 4 of the 4087 in a 61x67 map, but none of the 257 in a
  // single row.
  EXPECT_GE(test_support::fraction_congruent(out, truth), 0.999)
      << c.rows << "x" << c.cols << " " << transform_name(c.transform);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UnwrapMap,
    testing::Combine(testing::ValuesIn(test_support::backend_names()),
                     testing::Values(map_case{1, 1, transform_kind::fft}, map_case{1, 257, transform_kind::fft},
                                     map_case{257, 1, transform_kind::fft}, map_case{61, 67, transform_kind::fft},
                                     map_case{101, 37, transform_kind::fft}, map_case{127, 128, transform_kind::fft},
                                     map_case{1, 257, transform_kind::gemm}, map_case{61, 67, transform_kind::gemm},
                                     map_case{101, 37, transform_kind::gemm})),
    [](const testing::TestParamInfo<std::tuple<std::string, map_case>>& info) {
      // Some shapes run with both transforms, so the transform has to be in the name; gtest
      // requires names to be unique within a suite.
      const map_case& c = std::get<1>(info.param);
      return std::get<0>(info.param) + "_" + std::to_string(c.rows) + "x" + std::to_string(c.cols) + "_" +
             transform_name(c.transform);
    });

TEST_P(BackendTest, FastTransformAgreesWithTheMatrixProducts) {
  const std::vector<float> truth = synthetic_surface(480, 640, 20.0);
  const std::vector<float> wrapped = wrap_phases(truth);
  std::vector<float> fft(wrapped.size()), gemm(wrapped.size());
  unwrap_settings settings;
  settings.method = unwrap_method::laplacian;
  settings.refine = 0;
  unwrap_report report;
  // This run leaves settings.transform at its default, which the test takes to be the FFT. If the
  // default became gemm, both runs would be alike and the comparison would show nothing.
  ASSERT_STATUS_OK(unwrap_map(ops(), wrapped.data(), nullptr, 480, 640, settings, fft.data(), &report));
  settings.transform = transform_kind::gemm;
  ASSERT_STATUS_OK(unwrap_map(ops(), wrapped.data(), nullptr, 480, 640, settings, gemm.data(), &report));
  size_t differ = 0;
  for (size_t i = 0; i < fft.size(); ++i)
    if (std::fabs(fft[i] - gemm[i]) > 1e-3f) ++differ;
  // For 480x640 this allows 30 of 307200 pixels. The 1e-3 limit is far below a whole turn, so each
  // pixel placed on another turn counts.
  EXPECT_LE(differ, fft.size() / 10000) << differ << " pixels differ";
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, testing::ValuesIn(test_support::backend_names()),
                         backend_param_name);

}  // namespace
