// The engine on whichever back end this binary is linked with: kernels,
// transform2d and the full unwrap pass. Skips itself when no device answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/device.h"
#include "gpu/device_setup.h"
#include "gpu/transform2d.h"
#include "gpu/unwrap_map.h"
#include "gpu/unwrap_pass.h"
#include "host/dct_matrix.h"
#include "synthetic_phase.h"
#include "test_support.h"

using namespace PHASE_BACKEND;

namespace {

// A device buffer holding a copy of host data; freed with the object.
class device_buffer {
 public:
  explicit device_buffer(const std::vector<float>& host) : size_(host.size()) {
    EXPECT_EQ(device_malloc(&ptr_, bytes()), 0);
    EXPECT_EQ(device_upload(ptr_, host.data(), bytes()), 0);
  }
  ~device_buffer() { device_free(ptr_); }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;
  float* get() const { return ptr_; }
  std::vector<float> download() const {
    std::vector<float> host(size_);
    device_synchronize();
    EXPECT_EQ(device_download(host.data(), ptr_, bytes()), 0);
    return host;
  }

 private:
  size_t bytes() const { return size_ * sizeof(float); }
  float* ptr_ = nullptr;
  size_t size_;
};

class Engine : public testing::Test {
 protected:
  void SetUp() override {
    if (!backend_available()) GTEST_SKIP() << "no device answers on this back end";
  }
};

// A BLAS-only state for transform2d on an nrows x ncols image.
struct blas_state {
  engine_state s;
  blas_state(int nrows, int ncols) {
    s.nrows = nrows;
    s.ncols = ncols;
    blas_create(&s.handle);
  }
  ~blas_state() { blas_destroy(s.handle); }
};

std::vector<float> ramp(size_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = offset + scale * std::sin(0.37f * i) + 0.001f * i;
  return v;
}

std::vector<float> identity(int n) {
  std::vector<float> m(static_cast<size_t>(n) * n, 0.0f);
  for (int i = 0; i < n; ++i) m[static_cast<size_t>(i) * n + i] = 1.0f;
  return m;
}

TEST_F(Engine, KernelsHandleTheZeroCoefficientAndWholeTurns) {
  const int nrows = 5, ncols = 7, n = nrows * ncols;
  int block;
  launch_dim threads, grid;
  choose_launch_geometry(2, ncols, nrows, &block, &threads, &grid);

  std::vector<float> coeffs(n, 3.0f);
  device_buffer mul(coeffs), div(coeffs);
  launch_multiply_normalization_coefficients(grid, threads, mul.get(), ncols, nrows);
  launch_divide_normalization_coefficients(grid, threads, div.get(), ncols, nrows);
  const std::vector<float> m = mul.download(), d = div.download();
  EXPECT_EQ(m[0], 1.0f);
  EXPECT_EQ(d[0], 1.0f);
  EXPECT_EQ(m[1], 3.0f);                   // (x=1, y=0): weight 1
  EXPECT_EQ(m[ncols + 1], 6.0f);           // (x=1, y=1): weight 2
  EXPECT_EQ(m[2 * ncols + 3], 3.0f * 13);  // (x=3, y=2): weight 13
  EXPECT_NEAR(d[2 * ncols + 3], 3.0f / 13, 3e-7f);

  std::vector<float> a(n, 3.0f), phi(n, 3.0f);
  phi[4] = 10.0f;
  phi[9] = -10.0f;
  device_buffer d_a(a), d_phi(phi);
  launch_unwrap(grid, threads, d_a.get(), d_phi.get(), ncols, nrows);
  const std::vector<float> u = d_a.download();
  EXPECT_EQ(u[4], 3.0f + 6.2831855f);
  EXPECT_EQ(u[9], std::fmaf(-2.0f, 6.2831855f, 3.0f));
  EXPECT_EQ(u[0], 3.0f);

  std::vector<float> psi = ramp(n, 2.0f, 0.0f);
  const std::vector<float> zeros(n, 0.0f);
  device_buffer d_psi(psi), d_sin(zeros), d_cos(zeros);
  launch_get_sin(grid, threads, d_sin.get(), d_psi.get(), ncols, nrows);
  launch_get_cos(grid, threads, d_cos.get(), d_psi.get(), ncols, nrows);
  const std::vector<float> s = d_sin.download(), c = d_cos.download();
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(s[i], std::sin(static_cast<double>(psi[i])), 3e-7) << i;
    EXPECT_NEAR(c[i], std::cos(static_cast<double>(psi[i])), 3e-7) << i;
  }
}

TEST_F(Engine, ThreadsBeyondTheImageLeaveEveryBufferUntouched) {
  // A 5 x 7 image at the start of 64-element buffers, launched with one 32 x 32 block.
  const int nrows = 5, ncols = 7, image = nrows * ncols, total = 64;
  const float sentinel = -123.0f;
  const launch_dim grid = {1, 1, 1}, threads = {32, 32, 1};
  std::vector<float> host(total, sentinel);
  for (int i = 0; i < image; ++i) host[i] = 0.5f + i;
  device_buffer out(std::vector<float>(total, sentinel)), in(host), a(host), b(host), c(host), d(host);

  launch_get_sin(grid, threads, out.get(), in.get(), ncols, nrows);
  launch_get_cos(grid, threads, a.get(), in.get(), ncols, nrows);
  launch_multiply_normalization_coefficients(grid, threads, b.get(), ncols, nrows);
  launch_divide_normalization_coefficients(grid, threads, c.get(), ncols, nrows);
  launch_unwrap(grid, threads, d.get(), in.get(), ncols, nrows);
  for (const device_buffer* buf : {&out, &a, &b, &c, &d}) {
    const std::vector<float> v = buf->download();
    for (int i = image; i < total; ++i) ASSERT_EQ(v[i], sentinel) << "element " << i;
    EXPECT_NE(v[0], sentinel);
  }
  device_buffer t(std::vector<float>(total, sentinel));
  launch_get_b(grid, threads, t.get(), a.get(), in.get(), out.get(), in.get(), ncols, nrows);
  const std::vector<float> v = t.download();
  for (int i = image; i < total; ++i) ASSERT_EQ(v[i], sentinel) << "element " << i;
}

TEST_F(Engine, TransformWithIdentityMatricesCopiesAlsoInPlace) {
  const int nrows = 6, ncols = 9;
  blas_state b(nrows, ncols);
  const std::vector<float> x = ramp(nrows * ncols, 1.0f, 0.0f);
  device_buffer L(identity(nrows)), R(identity(ncols)), X(x), T(std::vector<float>(x.size(), 99.0f)),
      Y(std::vector<float>(x.size()));
  transform2d(b.s, L.get(), X.get(), R.get(), T.get(), Y.get());
  EXPECT_EQ(Y.download(), x);
  transform2d(b.s, L.get(), X.get(), R.get(), T.get(), X.get());
  EXPECT_EQ(X.download(), x);
}

TEST_F(Engine, TransformMatchesADirectDoublePrecisionDct) {
  const int nrows = 6, ncols = 10;
  blas_state b(nrows, ncols);
  const transform_matrices m = make_transform_matrices(nrows, ncols);
  const std::vector<float> x = ramp(nrows * ncols, 1.5f, 0.2f);
  device_buffer L(m.DCT_XL), R(m.DCT_XR), X(x), T(std::vector<float>(x.size(), -7.0f)),
      Y(std::vector<float>(x.size()));
  transform2d(b.s, L.get(), X.get(), R.get(), T.get(), Y.get());
  const std::vector<float> y = Y.download();

  const double pi = 3.14159265358979323846;
  for (int k = 0; k < nrows; ++k)
    for (int l = 0; l < ncols; ++l) {
      double sum = 0;
      for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c)
          sum += x[r * ncols + c] * std::cos(pi * (r + 0.5) * k / nrows) * std::cos(pi * (c + 0.5) * l / ncols);
      sum *= std::sqrt((k ? 2.0 : 1.0) / nrows) * std::sqrt((l ? 2.0 : 1.0) / ncols);
      EXPECT_NEAR(y[k * ncols + l], sum, 1e-5 * (1 + std::fabs(sum))) << k << "," << l;
    }
}

TEST_F(Engine, ForwardThenInverseTransformReturnsTheImage) {
  const int nrows = 480, ncols = 640;
  blas_state b(nrows, ncols);
  const transform_matrices m = make_transform_matrices(nrows, ncols);
  const std::vector<float> x = ramp(static_cast<size_t>(nrows) * ncols, 3.0f, 0.0f);
  device_buffer FL(m.DCT_XL), FR(m.DCT_XR), IL(m.IDCT_XL), IR(m.IDCT_XR), X(x),
      T(std::vector<float>(x.size(), 1e30f));
  transform2d(b.s, FL.get(), X.get(), FR.get(), T.get(), X.get());
  transform2d(b.s, IL.get(), X.get(), IR.get(), T.get(), X.get());
  const std::vector<float> back = X.download();
  double err2 = 0, ref2 = 0, worst = 0, largest = 0;
  size_t worst_i = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    largest = std::max(largest, std::fabs(static_cast<double>(x[i])));
    const double e = std::fabs(static_cast<double>(back[i]) - x[i]);
    err2 += e * e;
    ref2 += static_cast<double>(x[i]) * x[i];
    if (e > worst) worst = e, worst_i = i;
  }
  EXPECT_LT(std::sqrt(err2 / ref2), 2e-6);
  EXPECT_LT(worst, 1e-5 * largest) << "worst element " << worst_i;
}

// The default input of make_inputs, row-major, and the pieces a pass needs.
struct default_run {
  static const int nrows = 480, ncols = 640;
  std::vector<float> truth = synthetic_surface(nrows, ncols, 20.0);
  std::vector<float> wrapped = wrap_phases(truth);
  transform_matrices m = make_transform_matrices(nrows, ncols);
  engine_state s;
  default_run() { setup_device(&s, nrows, ncols, {wrapped.data(), m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()}); }
  ~default_run() { release_device(&s); }
  std::vector<float> result() const { return std::vector<float>(s.h_unwrapped, s.h_unwrapped + wrapped.size()); }
};

TEST_F(Engine, PassRecoversTheSyntheticSurfaceUpToOneWholeTurn) {
  default_run run;
  unwrap_pass(run.s);
  const std::vector<float> u = run.result();
  const double fraction = test_support::fraction_congruent(u, run.truth);
  RecordProperty("congruent_fraction", std::to_string(fraction));
  std::cout << "[ figure   ] congruent with the truth: " << 100.0 * fraction << " % of pixels\n";
  EXPECT_GE(fraction, 0.999);

  // Every result differs from its wrapped input by a whole number of turns.
  for (size_t i = 0; i < u.size(); ++i) {
    const float k = std::round((u[i] - run.wrapped[i]) / 6.2831855f);
    ASSERT_NEAR(u[i], std::fmaf(k, 6.2831855f, run.wrapped[i]), 1e-5f * (1 + std::fabs(u[i]))) << i;
  }
}

TEST_F(Engine, HundredPassesGiveTheResultOfOne) {
  default_run run;
  unwrap_pass(run.s);
  const std::vector<float> once = run.result();
  for (int pass = 0; pass < 100; ++pass) unwrap_pass(run.s);
  EXPECT_EQ(run.result(), once);
}

TEST(TimingLine, AverageIsTheTotalOverTheCountInSinglePrecision) {
  EXPECT_EQ(format_timing_line(100, 1234.5678f), " 100 iterations in 1234.57 ms ===> 12.3457 ms per Unwrap iteration");
  const float total = 5454.51f;
  std::ostringstream expected;
  expected << " 100 iterations in " << total << " ms ===> " << total / 100.0f << " ms per Unwrap iteration";
  EXPECT_EQ(format_timing_line(100, total), expected.str());
}

}  // namespace
