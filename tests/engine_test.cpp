// The engine on each back end: element-wise operations, transform2d and the
// full unwrap pass. The CUDA back end's cases skip where no device answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dct_matrix.h"
#include "gpu/device_setup.h"
#include "gpu/transform2d.h"
#include "gpu/unwrap_pass.h"
#include "synthetic_phase.h"
#include "test_backends.h"
#include "test_support.h"

namespace {

// A device buffer holding a copy of host data; freed with the object.
class device_buffer {
 public:
  // The EXPECT form records a failed allocation or upload without leaving the constructor, so a
  // test carries on with the buffer. bytes() can be called here because size_ is set in the
  // initialiser list, before the body runs.
  device_buffer(const backend_ops& ops, const std::vector<float>& host) : ops_(ops), size_(host.size()) {
    EXPECT_STATUS_OK(ops_.alloc(&ptr_, bytes()));
    EXPECT_STATUS_OK(ops_.upload(ptr_, host.data(), bytes()));
  }
  ~device_buffer() { ops_.free(ptr_); }
  // The object owns ptr_, so a copy would free the same memory a second time. Declaring these also
  // suppresses the implicit moves, which is why the tests build buffers in place and hand them
  // round by reference or pointer.
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;
  float* get() const { return ptr_; }
  // Synchronizes first, since a back end may still have the kernel that writes this buffer queued.
  // It copies the whole allocation, including elements past the image when the buffer was made
  // larger than it.
  std::vector<float> download() const {
    std::vector<float> host(size_);
    EXPECT_STATUS_OK(ops_.synchronize());
    EXPECT_STATUS_OK(ops_.download(host.data(), ptr_, bytes()));
    return host;
  }

 private:
  size_t bytes() const { return size_ * sizeof(float); }
  // Held by reference, so the back end table must outlive the buffer; the destructor still calls
  // through it.
  const backend_ops& ops_;
  float* ptr_ = nullptr;
  size_t size_;
};

// A transform context with only the BLAS handle, for transform2d with given matrices.
struct blas_context {
  transform_context t;
  // No transform matrices are loaded here: the tests pass their own buffers to transform2d,
  // together with the member t.
  blas_context(const backend_ops& ops, int nrows, int ncols) {
    begin_transform_context(&t, ops, nrows, ncols);
    EXPECT_STATUS_OK(create_transform_blas(&t));
  }
  ~blas_context() { release_transform_context(&t); }
};

// Repeatable test data: a sine of amplitude scale about offset, plus a slow slope so that later
// periods do not repeat earlier ones. Element 0 is exactly offset.
std::vector<float> ramp(size_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = offset + scale * std::sin(0.37f * i) + 0.001f * i;
  return v;
}

// Row-major n x n, so the diagonal sits at i * n + i; for n = 3 that is 0, 4 and 8.
std::vector<float> identity(int n) {
  std::vector<float> m(static_cast<size_t>(n) * n, 0.0f);
  for (int i = 0; i < n; ++i) m[static_cast<size_t>(i) * n + i] = 1.0f;
  return m;
}

// Operands left out stay null, and out doubles as the input for operations that work in place.
// Neither scalar nor out2 is set, so fill and l1_weights need arguments built by hand.
engine_status run_op(const backend_ops& ops, elementwise_op op, int nrows, int ncols, float* out,
                     const float* a = nullptr, const float* b = nullptr, const float* c = nullptr,
                     const float* d = nullptr) {
  elementwise_args p;
  p.out = out, p.a = a, p.b = b, p.c = c, p.d = d, p.ncols = ncols, p.nrows = nrows;
  return ops.elementwise(op, p);
}

using Engine = BackendTest;

TEST_P(Engine, KernelsHandleTheZeroCoefficientAndWholeTurns) {
  const int nrows = 5, ncols = 7, n = nrows * ncols;
  std::vector<float> coeffs(n, 3.0f);
  // Both normalizations read and overwrite their one buffer, so each gets its own copy of the
  // coefficients.
  device_buffer mul(ops(), coeffs), div(ops(), coeffs);
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::multiply_normalization_coefficients, nrows, ncols, mul.get()));
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::divide_normalization_coefficients, nrows, ncols, div.get()));
  const std::vector<float> m = mul.download(), d = div.download();
  EXPECT_EQ(m[0], 1.0f);
  EXPECT_EQ(d[0], 1.0f);
  EXPECT_EQ(m[1], 3.0f);                   // (x=1, y=0): weight 1
  EXPECT_EQ(m[ncols + 1], 6.0f);           // (x=1, y=1): weight 2
  // The weight is x * x + y * y, here 9 + 4 = 13, and the row-major index is 2 * 7 + 3 = 17. The
  // product 39 is exact in a float, so equality can be asked; the quotient below is rounded and
  // gets a tolerance.
  EXPECT_EQ(m[2 * ncols + 3], 3.0f * 13);  // (x=3, y=2): weight 13
  EXPECT_NEAR(d[2 * ncols + 3], 3.0f / 13, 3e-7f);

  std::vector<float> a(n, 3.0f), phi(n, 3.0f);
  // Only two pixels are off by whole turns: (10 - 3) / 6.283 = 1.11 rounds to 1 and (-10 - 3) /
  // 6.283 = -2.07 rounds to -2. Elsewhere a equals phi, so k = 0 and the value must come back
  // unchanged.
  phi[4] = 10.0f;
  phi[9] = -10.0f;
  device_buffer d_a(ops(), a), d_phi(ops(), phi);
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::unwrap, nrows, ncols, d_a.get(), d_phi.get()));
  const std::vector<float> u = d_a.download();
  // Equality holds with or without a fused multiply-add: multiplying by 1 or -2 loses no bits, so
  // the sum is rounded just once either way.
  EXPECT_EQ(u[4], 3.0f + 6.2831855f);
  EXPECT_EQ(u[9], std::fmaf(-2.0f, 6.2831855f, 3.0f));
  EXPECT_EQ(u[0], 3.0f);

  std::vector<float> psi = ramp(n, 2.0f, 0.0f);
  const std::vector<float> zeros(n, 0.0f);
  device_buffer d_psi(ops(), psi), d_sin(ops(), zeros), d_cos(ops(), zeros);
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::get_sin, nrows, ncols, d_sin.get(), d_psi.get()));
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::get_cos, nrows, ncols, d_cos.get(), d_psi.get()));
  const std::vector<float> s = d_sin.download(), c = d_cos.download();
  for (int i = 0; i < n; ++i) {
    // The argument is widened before std::sin, so the reference is computed in double precision
    // and the tolerance covers the back end's error alone.
    EXPECT_NEAR(s[i], std::sin(static_cast<double>(psi[i])), 3e-7) << i;
    EXPECT_NEAR(c[i], std::cos(static_cast<double>(psi[i])), 3e-7) << i;
  }
}

TEST_P(Engine, OperationsLeaveEverythingBeyondTheImageUntouched) {
  // A 5 x 7 image at the start of 64-element buffers.
  const int nrows = 5, ncols = 7, image = nrows * ncols, total = 64;
  // A value that no sine or cosine can take and that does not occur in the input ramp, so a stray
  // write past the image shows up.
  const float sentinel = -123.0f;
  std::vector<float> host(total, sentinel);
  // Elements 0 to 34 hold 0.5 to 34.5; the other 29 keep the sentinel.
  for (int i = 0; i < image; ++i) host[i] = 0.5f + i;
  device_buffer out(ops(), std::vector<float>(total, sentinel)), in(ops(), host), a(ops(), host), b(ops(), host),
      c(ops(), host), d(ops(), host), t(ops(), std::vector<float>(total, sentinel)),
      f(ops(), std::vector<float>(total, sentinel));

  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::get_sin, nrows, ncols, out.get(), in.get()));
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::get_cos, nrows, ncols, a.get(), in.get()));
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::multiply_normalization_coefficients, nrows, ncols, b.get()));
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::divide_normalization_coefficients, nrows, ncols, c.get()));
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::unwrap, nrows, ncols, d.get(), in.get()));
  // Must follow the sine and cosine calls, whose results it reads from out and a. The pixel at
  // index 0 becomes 0.5 * cos(0.5) - 0.5 * sin(0.5), about 0.199, which differs from the sentinel.
  ASSERT_STATUS_OK(run_op(ops(), elementwise_op::get_b, nrows, ncols, t.get(), a.get(), in.get(), out.get(), in.get()));
  elementwise_args fill;
  // Only the destination, the scalar and the shape are filled in: this operation takes no input
  // image.
  fill.out = f.get(), fill.scalar = 2.5f, fill.ncols = ncols, fill.nrows = nrows;
  ASSERT_STATUS_OK(ops().elementwise(elementwise_op::fill, fill));
  for (const device_buffer* buf : {&out, &a, &b, &c, &d, &t, &f}) {
    const std::vector<float> v = buf->download();
    for (int i = image; i < total; ++i) ASSERT_EQ(v[i], sentinel) << "element " << i;
    // For out, t and f, which start as sentinel throughout, this shows that the kernel did write
    // the image, so the loop above cannot pass on an operation that did nothing.
    EXPECT_NE(v[0], sentinel);
  }
  // Index 34 is the last pixel (x=6, y=4), so the fill reached the far corner and stopped there.
  EXPECT_EQ(f.download()[image - 1], 2.5f);
}

// The stencils of the weighted solve against their element bodies run pixel by
// pixel on the host: with both weight arrays, with none, and with one, on
// shapes with and without inner rows and columns. Back ends may run them
// otherwise (the CPU by vectorised rows), but each pixel must get its sum.
TEST_P(Engine, StencilsMatchTheirElementBodies) {
  // 9 x 13 has a wide interior and 3 x 3 a single inner pixel; 2 x 7 has no inner row, 7 x 2 no
  // inner column, and 1 x 5 no vertical neighbours at all.
  const struct {
    int nrows, ncols;
  } shapes[] = {{9, 13}, {2, 7}, {7, 2}, {1, 5}, {3, 3}};
  for (const auto& shape : shapes) {
    const int nrows = shape.nrows, ncols = shape.ncols;
    const size_t n = static_cast<size_t>(nrows) * ncols;
    // The first x step of psi is about 9 * sin(0.37) = 3.25, already beyond pi, so a wrapped
    // difference and a plain one give different sums.
    const std::vector<float> psi = ramp(n, 9.0f, 0.3f), phi = ramp(n, 20.0f, -1.0f);
    std::vector<float> wx(n), wy(n);
    // wx stays within 0.25 to 0.75 and wy within 0.55 to 0.85. Both vary from pixel to pixel, so
    // taking a weight from the wrong neighbour or the wrong array changes the result.
    for (size_t i = 0; i < n; ++i) wx[i] = 0.25f + 0.5f * std::fabs(std::sin(1.3f * i)), wy[i] = 1.0f - 0.6f * wx[i];
    const device_buffer d_psi(ops(), psi), d_phi(ops(), phi), d_wx(ops(), wx), d_wy(ops(), wy);
    for (int weights = 0; weights < 3; ++weights) {  // both, none, x only
      // A null pointer stands for an absent weight array. The device pair and the host pair below
      // must select the same case, or the two sides would compute different stencils.
      const float* w_x = weights == 1 ? nullptr : d_wx.get();
      const float* w_y = weights == 0 ? d_wy.get() : nullptr;
      const float* h_wx = weights == 1 ? nullptr : wx.data();
      const float* h_wy = weights == 0 ? wy.data() : nullptr;
      std::vector<float> expected(n, 0.0f), expected2(n, 0.0f);
      for (int y = 0; y < nrows; ++y)
        for (int x = 0; x < ncols; ++x) {
          const size_t i = static_cast<size_t>(y) * ncols + x;
          expected[i] = wrapped_divergence_element(psi.data(), h_wx, h_wy, x, y, ncols, nrows);
          expected2[i] = weighted_laplacian_element(phi.data(), h_wx, h_wy, x, y, ncols, nrows);
        }
      const device_buffer divergence(ops(), std::vector<float>(n, 0.0f)), laplacian(ops(), std::vector<float>(n, 0.0f));
      elementwise_args a = image_args(nrows, ncols);
      a.out = divergence.get(), a.a = d_psi.get(), a.b = w_x, a.c = w_y;
      ASSERT_STATUS_OK(ops().elementwise(elementwise_op::wrapped_divergence, a));
      // Only the destination and the input image change; b and c keep the weights set for the
      // divergence.
      a.out = laplacian.get(), a.a = d_phi.get();
      ASSERT_STATUS_OK(ops().elementwise(elementwise_op::weighted_laplacian, a));
      const std::vector<float> got = divergence.download(), got2 = laplacian.download();
      for (size_t i = 0; i < n; ++i) {
        // Relative for large sums and absolute near zero, which leaves a vectorised row free to
        // add its terms in another order.
        ASSERT_NEAR(got[i], expected[i], 1e-5f * (1.0f + std::fabs(expected[i])))
            << "divergence, " << nrows << " x " << ncols << ", weights " << weights << ", pixel " << i;
        ASSERT_NEAR(got2[i], expected2[i], 1e-5f * (1.0f + std::fabs(expected2[i])))
            << "laplacian, " << nrows << " x " << ncols << ", weights " << weights << ", pixel " << i;
      }
    }
    // The L1 weights of both edge directions; entries beyond the border stay untouched.
    std::vector<float> expected_x(n, -7.0f), expected_y(n, -7.0f);
    // These arguments point at host memory, so the operation's own functor can be called directly,
    // one pixel at a time, to produce the reference.
    elementwise_args host = image_args(nrows, ncols);
    host.out = expected_x.data(), host.out2 = expected_y.data(), host.a = wx.data(), host.b = wy.data();
    host.c = phi.data(), host.d = psi.data(), host.scalar = 0.2f;
    for (int y = 0; y < nrows; ++y)
      for (int x = 0; x < ncols; ++x) ops::l1_weights()(x, y, static_cast<size_t>(y) * ncols + x, host);
    // Starts from the same -7 as the expected arrays, so an entry the operation must leave alone
    // compares equal only if the back end left it alone too.
    const device_buffer out_x(ops(), std::vector<float>(n, -7.0f)), out_y(ops(), std::vector<float>(n, -7.0f));
    // The copy carries over the shape and the scalar. The six image pointers must then all be
    // replaced, since they still refer to host vectors.
    elementwise_args l1 = host;
    l1.out = out_x.get(), l1.out2 = out_y.get(), l1.a = d_wx.get(), l1.b = d_wy.get(), l1.c = d_phi.get();
    l1.d = d_psi.get();
    ASSERT_STATUS_OK(ops().elementwise(elementwise_op::l1_weights, l1));
    const std::vector<float> got_x = out_x.download(), got_y = out_y.download();
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(got_x[i], expected_x[i], 1e-5f * (1.0f + std::fabs(expected_x[i]))) << "L1 x, pixel " << i;
      ASSERT_NEAR(got_y[i], expected_y[i], 1e-5f * (1.0f + std::fabs(expected_y[i]))) << "L1 y, pixel " << i;
    }
  }
}

TEST_P(Engine, TransformWithIdentityMatricesCopiesAlsoInPlace) {
  const int nrows = 6, ncols = 9;
  blas_context b(ops(), nrows, ncols);
  const std::vector<float> x = ramp(nrows * ncols, 1.0f, 0.0f);
  // T starts at 99 so that a product which added to the old contents, rather than replacing them,
  // would spoil the copy.
  device_buffer L(ops(), identity(nrows)), R(ops(), identity(ncols)), X(ops(), x),
      T(ops(), std::vector<float>(x.size(), 99.0f)), Y(ops(), std::vector<float>(x.size()));
  ASSERT_STATUS_OK(transform2d(b.t, L.get(), X.get(), R.get(), T.get(), Y.get()));
  // Multiplying by 1 and adding zeros is exact in floating point, so the copy can be compared
  // without a tolerance.
  EXPECT_EQ(Y.download(), x);
  // Now X is both input and output. This call comes second because it overwrites the input the
  // first one reads.
  ASSERT_STATUS_OK(transform2d(b.t, L.get(), X.get(), R.get(), T.get(), X.get()));
  EXPECT_EQ(X.download(), x);
}

TEST_P(Engine, TransformMatchesADirectDoublePrecisionDct) {
  const int nrows = 6, ncols = 10;
  blas_context b(ops(), nrows, ncols);
  const transform_matrices m = make_transform_matrices(nrows, ncols);
  const std::vector<float> x = ramp(nrows * ncols, 1.5f, 0.2f);
  device_buffer L(ops(), m.DCT_XL), R(ops(), m.DCT_XR), X(ops(), x), T(ops(), std::vector<float>(x.size(), -7.0f)),
      Y(ops(), std::vector<float>(x.size()));
  ASSERT_STATUS_OK(transform2d(b.t, L.get(), X.get(), R.get(), T.get(), Y.get()));
  const std::vector<float> y = Y.download();

  const double pi = 3.14159265358979323846;
  for (int k = 0; k < nrows; ++k)
    for (int l = 0; l < ncols; ++l) {
      // The reference is the defining double sum, one term per pixel for each coefficient, with k
      // and l as the vertical and horizontal frequencies. Its cost grows with the square of the
      // pixel count, hence the small image.
      double sum = 0;
      for (int r = 0; r < nrows; ++r)
        for (int c = 0; c < ncols; ++c)
          sum += x[r * ncols + c] * std::cos(pi * (r + 0.5) * k / nrows) * std::cos(pi * (c + 0.5) * l / ncols);
      // These factors make the transform orthonormal: sqrt(1/n) for frequency 0 and sqrt(2/n) for
      // the others. A 6 x 10 image of ones would give 60 * sqrt(1/6) * sqrt(1/10) = 7.746 at
      // (0,0).
      sum *= std::sqrt((k ? 2.0 : 1.0) / nrows) * std::sqrt((l ? 2.0 : 1.0) / ncols);
      EXPECT_NEAR(y[k * ncols + l], sum, 1e-5 * (1 + std::fabs(sum))) << k << "," << l;
    }
}

TEST_P(Engine, ForwardThenInverseTransformReturnsTheImage) {
  const int nrows = 480, ncols = 640;
  blas_context b(ops(), nrows, ncols);
  const transform_matrices m = make_transform_matrices(nrows, ncols);
  const std::vector<float> x = ramp(static_cast<size_t>(nrows) * ncols, 3.0f, 0.0f);
  device_buffer FL(ops(), m.DCT_XL), FR(ops(), m.DCT_XR), IL(ops(), m.IDCT_XL), IR(ops(), m.IDCT_XR), X(ops(), x),
      T(ops(), std::vector<float>(x.size(), 1e30f));
  // Both transforms run in place, so the second reads the coefficients the first left in X. T
  // begins at 1e30, and any trace of that in a product would swamp the image.
  ASSERT_STATUS_OK(transform2d(b.t, FL.get(), X.get(), FR.get(), T.get(), X.get()));
  ASSERT_STATUS_OK(transform2d(b.t, IL.get(), X.get(), IR.get(), T.get(), X.get()));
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
  // The error is judged against the image as a whole: root mean square over root mean square, then
  // the worst pixel against the largest magnitude. A per-pixel ratio would mean nothing where the
  // sine crosses zero.
  EXPECT_LT(std::sqrt(err2 / ref2), 2e-6);
  EXPECT_LT(worst, 1e-5 * largest) << "worst element " << worst_i;
}

// The default input of make_inputs, row-major, and the pieces a pass needs.
struct default_run {
  static const int nrows = 480, ncols = 640;
  // The initialisers run in declaration order, and the later ones depend on the earlier: wrapped
  // is made from truth, and the constructor body uploads wrapped and m.
  std::vector<float> truth = synthetic_surface(nrows, ncols, 20.0);
  std::vector<float> wrapped = wrap_phases(truth);
  transform_matrices m = make_transform_matrices(nrows, ncols);
  transform_context t;
  fixed_pass_buffers s;
  explicit default_run(const backend_ops& ops) {
    EXPECT_STATUS_OK(setup_device(ops, &t, &s, nrows, ncols,
                                  {wrapped.data(), m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()}));
  }
  // Released in the reverse order of dependence: the pass buffers first, then the context they
  // were set up with.
  ~default_run() {
    release_fixed_pass(&s);
    release_transform_context(&t);
  }
  // Reads the host-side result straight from s, so it has meaning only after unwrap_pass and
  // before the destructor releases s.
  std::vector<float> result() const { return std::vector<float>(s.h_unwrapped, s.h_unwrapped + wrapped.size()); }
};

TEST_P(Engine, PassRecoversTheSyntheticSurfaceUpToOneWholeTurn) {
  default_run run(ops());
  ASSERT_STATUS_OK(unwrap_pass(run.t, run.s));
  const std::vector<float> u = run.result();
  const double fraction = test_support::fraction_congruent(u, run.truth);
  std::cout << "[ figure   ] congruent with the truth: " << 100.0 * fraction << " % of pixels\n";
  // Of the 307200 pixels, at most 307 may be off.
  EXPECT_GE(fraction, 0.999);

  // Every result differs from its wrapped input by a whole number of turns.
  for (size_t i = 0; i < u.size(); ++i) {
    // Recovers the number of turns from the result: 13.566 over a wrapped 1.0 gives 12.566 /
    // 6.283, so k = 2. Rebuilding the value from k then exposes any fractional turn, which
    // rounding alone would hide.
    const float k = std::round((u[i] - run.wrapped[i]) / 6.2831855f);
    ASSERT_NEAR(u[i], std::fmaf(k, 6.2831855f, run.wrapped[i]), 1e-5f * (1 + std::fabs(u[i]))) << i;
  }
}

// The passes reuse one set of buffers, so a pass that altered its wrapped input or built on
// leftovers of the previous one would drift from the first result. The comparison is exact.
TEST_P(Engine, HundredPassesGiveTheResultOfOne) {
  default_run run(ops());
  ASSERT_STATUS_OK(unwrap_pass(run.t, run.s));
  const std::vector<float> once = run.result();
  for (int pass = 0; pass < 100; ++pass) ASSERT_STATUS_OK(unwrap_pass(run.t, run.s));
  EXPECT_EQ(run.result(), once);
}

// Runs the TEST_P cases above once for each back end name. The plain TEST cases below are not part
// of this and run once.
INSTANTIATE_TEST_SUITE_P(Backends, Engine, testing::ValuesIn(test_support::backend_names()), backend_param_name);

// A fixed pass at any shape, set up on ops, with what it leaves behind.
struct pass_outcome {
  std::vector<float> unwrapped, estimate, sin, cos;
};

// Sets up, runs and releases a pass of its own, so calls share no buffers and may run on several
// threads at once. Results are copied out before the release, because h_unwrapped and the d_
// images belong to s.
pass_outcome run_one_pass(const backend_ops& ops, const std::vector<float>& wrapped, int nrows, int ncols) {
  const transform_matrices m = make_transform_matrices(nrows, ncols);
  transform_context t;
  fixed_pass_buffers s;
  pass_outcome out;
  EXPECT_STATUS_OK(setup_device(ops, &t, &s, nrows, ncols,
                                {wrapped.data(), m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()}));
  EXPECT_STATUS_OK(unwrap_pass(t, s));
  const size_t n = wrapped.size();
  out.unwrapped.assign(s.h_unwrapped, s.h_unwrapped + n);
  // The explicit std::pair in the first entry gives the list its element type; the bare braces
  // after it are converted to the same type.
  for (auto [image, from] : {std::pair{&out.estimate, s.d_DCT_result2}, {&out.sin, s.d_sin}, {&out.cos, s.d_cos}}) {
    image->resize(n);
    EXPECT_STATUS_OK(ops.download(image->data(), from, n * sizeof(float)));
  }
  release_fixed_pass(&s);
  release_transform_context(&t);
  return out;
}

// Stricter than comparing with ==: 0.0 and -0.0 count as different, while NaNs with equal bits
// count as equal. The size test comes first so that memcmp stays within both arrays.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(FusedGemmPass, GivesTheResultOfTheStepsOneByOneToTheBit) {
  // The CPU takes the pass's rows through several products and kernels at a
  // time; the steps one by one, as on CUDA, are the reference. Shapes of one
  // block, of a few uneven ones and of the most blocks, on 1, 2 and every
  // thread, and two passes at once (the second runs on its caller alone).
  backend_ops one_by_one = cpu_backend();
  // Clears the entry in a local copy of the table, so cpu_backend() itself keeps its fused pass
  // for the comparisons below.
  one_by_one.gemm_unwrap = nullptr;
  const struct {
    int nrows, ncols;
  } shapes[] = {{480, 640}, {40, 70}, {100, 37}, {2081, 24}};
  const int every = cpu_backend().host_threads(0);
  for (const auto& shape : shapes) {
    const std::vector<float> wrapped =
        wrap_phases(test_support::with_noise(synthetic_surface(shape.nrows, shape.ncols, 20.0), 0.7f, 5));
    // Computed once per shape, before the thread count is varied, and shared by the comparisons
    // that follow.
    const pass_outcome reference = run_one_pass(one_by_one, wrapped, shape.nrows, shape.ncols);
    for (int threads : {1, 2, every}) {
      // host_threads returns the setting it replaces; it is put back right after the run, so the
      // side-by-side passes and later tests are not left on this count.
      const int before = cpu_backend().host_threads(threads);
      const pass_outcome fused = run_one_pass(cpu_backend(), wrapped, shape.nrows, shape.ncols);
      cpu_backend().host_threads(before);
      const std::string where = std::to_string(shape.nrows) + " x " + std::to_string(shape.ncols) + " on " +
                                std::to_string(threads) + " threads";
      EXPECT_TRUE(same_bits(fused.unwrapped, reference.unwrapped)) << where;
      EXPECT_TRUE(same_bits(fused.estimate, reference.estimate)) << where;
      EXPECT_TRUE(same_bits(fused.sin, reference.sin)) << where;
      EXPECT_TRUE(same_bits(fused.cos, reference.cos)) << where;
    }
    pass_outcome side_by_side[2];
    // The two threads share only the read-only input and the back end, and they write to different
    // array elements, so no lock is needed.
    std::thread other([&] { side_by_side[1] = run_one_pass(cpu_backend(), wrapped, shape.nrows, shape.ncols); });
    side_by_side[0] = run_one_pass(cpu_backend(), wrapped, shape.nrows, shape.ncols);
    // The join must come before the comparison, which reads the element the other thread fills.
    other.join();
    for (const pass_outcome& o : side_by_side) EXPECT_TRUE(same_bits(o.unwrapped, reference.unwrapped));
  }
}

TEST(TimingLine, AverageIsTheTotalOverTheCountInSinglePrecision) {
  // The numbers appear with six significant digits, as a stream prints them by default: 1234.5678
  // becomes 1234.57, and the average 12.345678 becomes 12.3457.
  EXPECT_EQ(format_timing_line(100, 1234.5678f), " 100 iterations in 1234.57 ms ===> 12.3457 ms per Unwrap iteration");
  const float total = 5454.51f;
  std::ostringstream expected;
  // Dividing by 100.0f keeps the average in single precision, so the expected text is formed from
  // the same float value.
  expected << " 100 iterations in " << total << " ms ===> " << total / 100.0f << " ms per Unwrap iteration";
  EXPECT_EQ(format_timing_line(100, total), expected.str());
}

}  // namespace
