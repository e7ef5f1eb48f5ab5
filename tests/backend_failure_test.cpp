// Failures inside a back end reach the caller as statuses, never as an exit:
// a table like the CPU's with one entry made to fail stands in for a failing
// CUDA call. And the CUDA back end against the CPU on the same maps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "solve/methods/unwrap_map.h"
#include "synthetic_phase.h"
#include "test_backends.h"
#include "test_support.h"

namespace {

// The fake entries' state: how many more allocations succeed.
int allocations_left = 0;

// Has the signature of the table entry it replaces and returns the failure without touching the
// output. The message, code and code name have the form of a failing CUDA call, so the solver has
// to pass them on as they are.
engine_status failing_sgemm(backend_blas*, int, int, int, const float*, const float*, int, const float*, int,
                            const float*, float*, int) {
  return make_status(failure_kind::device, "cublasSgemm(handle, ...)", 13, "CUBLAS_STATUS_EXECUTION_FAILED",
                     __FILE__, __LINE__);
}

engine_status failing_dct_forward(backend_dct_plan*, const float*, float*, float*) {
  return make_status(failure_kind::device, "cufftExecR2C(plan, ...)", 6, "CUFFT_EXEC_FAILED", __FILE__, __LINE__);
}

engine_status failing_fused(backend_dct_plan*, const float*, float*) {
  return make_status(failure_kind::out_of_memory, "allocation of 5120 bytes for divergence rows failed", 0, "",
                     __FILE__, __LINE__);
}

engine_status failing_gemm_unwrap(const gemm_unwrap_args&) {
  return make_status(failure_kind::out_of_memory, "allocation of 76800 bytes for a block of rows failed", 0, "",
                     __FILE__, __LINE__);
}

// Adapts failing_fused to the signature of poisson_solve, which has one more pointer. Both entries
// therefore fail with the same "divergence rows" text.
engine_status failing_fused_solve(backend_dct_plan* plan, const float* rhs, float* out, float*) {
  return failing_fused(plan, rhs, out);
}

// Fails for a single operation and hands the others to the CPU, so the solver does real work up to
// the launch of wrapped_divergence.
engine_status failing_launch(elementwise_op op, const elementwise_args& args) {
  if (op == elementwise_op::wrapped_divergence)
    return make_status(failure_kind::device, "launch of wrapped_divergence", 98, "invalid device function",
                       __FILE__, __LINE__);
  return cpu_backend().elementwise(op, args);
}

engine_status counted_alloc(float** d_ptr, size_t bytes) {
  // The counter is compared before it is decremented: with 2 left, two calls succeed and the third
  // fails. It then goes negative, so every later call fails as well until the test sets it again.
  if (allocations_left-- <= 0)
    return make_status(failure_kind::out_of_memory, "cudaMalloc(&d_ptr, bytes)", 2, "out of memory", __FILE__,
                       __LINE__);
  return cpu_backend().alloc(d_ptr, bytes);
}

// One way to fail: the method and transform that reach the replaced entry, the table holding it,
// and the kind and part of the message that must come back.
struct failure_case {
  const char* label;
  unwrap_method method;
  transform_kind transform;
  backend_ops ops;
  failure_kind expected;
  const char* message;
};

// Changes a copy of the CPU table, so no case affects another or the shared table. The parameter
// is a plain function pointer, which a lambda converts to only if it captures nothing.
backend_ops with(void (*change)(backend_ops*)) {
  backend_ops ops = cpu_backend();
  change(&ops);
  return ops;
}

TEST(BackendFailure, AFailingCallIsReturnedByTheSolverAndNothingEnds) {
  const int rows = 24, cols = 31;
  const std::vector<float> psi = wrap_phases(synthetic_surface(rows, cols, 3.0));
  // An entry set to null makes the solver take the step-by-step path. This is needed where a fused
  // entry would otherwise do the work and the failing one would not be called: sgemm is reached
  // only with gemm_unwrap cleared, and dct_forward only with both poisson_solve and ls_unwrap
  // cleared.
  const failure_case cases[] = {
      // Without the fused pass, as on the CUDA back end, the products run one by one.
      {"gemm product", unwrap_method::laplacian, transform_kind::gemm, with([](backend_ops* o) {
         o->sgemm = failing_sgemm;
         o->gemm_unwrap = nullptr;
       }),
       failure_kind::device, "cublasSgemm"},
      {"fused gemm pass", unwrap_method::laplacian, transform_kind::gemm,
       with([](backend_ops* o) { o->gemm_unwrap = failing_gemm_unwrap; }), failure_kind::out_of_memory,
       "block of rows"},
      // Without fused solves, as on the CUDA back end, the transforms run one by one.
      {"fast transform", unwrap_method::ls, transform_kind::fft, with([](backend_ops* o) {
         o->dct_forward = failing_dct_forward;
         o->poisson_solve = nullptr;
         o->ls_unwrap = nullptr;
       }),
       failure_kind::device, "cufftExecR2C"},
      {"fused unwrap", unwrap_method::ls, transform_kind::fft,
       with([](backend_ops* o) { o->ls_unwrap = failing_fused; }), failure_kind::out_of_memory, "divergence rows"},
      {"fused Poisson solve", unwrap_method::irls, transform_kind::fft,
       with([](backend_ops* o) { o->poisson_solve = failing_fused_solve; }), failure_kind::out_of_memory,
       "divergence rows"},
      {"kernel launch", unwrap_method::irls, transform_kind::fft,
       with([](backend_ops* o) { o->elementwise = failing_launch; }), failure_kind::device, "wrapped_divergence"},
  };
  for (const failure_case& c : cases) {
    unwrap_settings settings;
    settings.method = c.method;
    settings.transform = c.transform;
    std::vector<float> out(psi.size(), -1.0f);
    unwrap_report report;
    // The null pointer after psi is the mask: every pixel counts as valid.
    const engine_status s = unwrap_map(c.ops, psi.data(), nullptr, rows, cols, settings, out.data(), &report);
    EXPECT_EQ(s.kind, c.expected) << c.label << ": " << describe(s);
    EXPECT_NE(s.message.find(c.message), std::string::npos) << c.label << ": " << describe(s);
    // describe adds the place of the failure after " at ", taken from the __FILE__ and __LINE__
    // given to make_status, so the origin has to survive the way up through the solver.
    EXPECT_NE(describe(s).find(" at "), std::string::npos) << c.label << " names where: " << describe(s);
  }
}

TEST(BackendFailure, RunningOutOfDeviceMemoryAtAnyAllocationIsReported) {
  // Every allocation of every method in turn is made to fail; each must come
  // back as out of memory, with all that was allocated before it released
  // (the sanitizer build checks the release).
  const int rows = 16, cols = 20;
  std::vector<float> psi = wrap_phases(synthetic_surface(rows, cols, 3.0));
  std::vector<unsigned char> valid(psi.size(), 1);
  // Marks one pixel invalid, row 0, column 17. The mask is passed only for ls below, so the sweep
  // covers runs with and without one.
  valid[17] = 0;
  backend_ops ops = cpu_backend();
  ops.alloc = counted_alloc;
  for (unwrap_method method : {unwrap_method::laplacian, unwrap_method::ls, unwrap_method::irls})
    for (transform_kind transform : {transform_kind::fft, transform_kind::gemm}) {
      unwrap_settings settings;
      settings.method = method;
      settings.transform = transform;
      // Turns refinement on for laplacian, so that the allocations it makes are part of the sweep
      // too.
      settings.refine = method == unwrap_method::laplacian ? 1 : 0;
      const unsigned char* mask = method == unwrap_method::ls ? valid.data() : nullptr;
      int failures = 0;
      // Allows one more allocation on each pass until the solve succeeds. A solve that makes k
      // allocations fails for allowed = 0 to k - 1, once at each of them, and leaves the loop at
      // allowed = k.
      for (int allowed = 0;; ++allowed) {
        // Has to be set before every run, because the run before has used the counter up.
        allocations_left = allowed;
        std::vector<float> out(psi.size());
        unwrap_report report;
        const engine_status s = unwrap_map(ops, psi.data(), mask, rows, cols, settings, out.data(), &report);
        if (s.ok()) break;
        ++failures;
        ASSERT_EQ(s.kind, failure_kind::out_of_memory) << method_name(method) << " after " << allowed << ": "
                                                       << describe(s);
        // Bounds a loop that otherwise ends only on success, in case a solve keeps failing however
        // many allocations are allowed.
        ASSERT_LT(allowed, 200) << "the allocations never end";
      }
      // Shows that the sweep really met allocations. If a solve did not use ops.alloc, the first
      // pass would succeed and the checks inside the loop would not run.
      EXPECT_GT(failures, 5) << method_name(method) << " " << transform_name(transform);
    }
}

// The CUDA back end gives the CPU's result: the same 2*pi integer on at
// least 99.99 % of pixels, and values within a tolerance.
TEST(CudaAgainstCpu, SameMapsGiveTheSameResult) {
  std::string why;
  const backend_ops* cuda = test_support::cuda_backend_for_tests(&why);
  // A machine without a usable CUDA device skips the comparison and gives the reason, instead of
  // failing.
  if (!cuda) GTEST_SKIP() << "CUDA back end not run: " << why;
  struct map {
    const char* label;
    int rows, cols;
    double sigma;
    unwrap_method method;
    transform_kind transform;
  } maps[] = {
      {"480x640 laplacian gemm", 480, 640, 0.0, unwrap_method::laplacian, transform_kind::gemm},
      {"480x640 laplacian fft", 480, 640, 0.0, unwrap_method::laplacian, transform_kind::fft},
      {"257x383 ls, noise 0.3", 257, 383, 0.3, unwrap_method::ls, transform_kind::fft},
      {"480x640 irls, noise 0.7", 480, 640, 0.7, unwrap_method::irls, transform_kind::fft},
  };
  for (const map& m : maps) {
    std::vector<float> phase = synthetic_surface(m.rows, m.cols, 40.0);
    // The generator starts from the same seed for each map, so both back ends get identical input
    // and a failure can be repeated.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(m.sigma));
    if (m.sigma > 0)
      for (float& v : phase) v += noise(rng);
    // Wrapping comes after the noise, so the input holds wrapped phases only, and noise near the
    // edge of the range turns into a jump of 2*pi as in measured data.
    const std::vector<float> psi = wrap_phases(phase);
    unwrap_settings settings;
    settings.method = m.method;
    settings.transform = m.transform;
    std::vector<float> on_cpu(psi.size()), on_cuda(psi.size());
    unwrap_report report;
    ASSERT_STATUS_OK(unwrap_map(cpu_backend(), psi.data(), nullptr, m.rows, m.cols, settings, on_cpu.data(), &report));
    ASSERT_STATUS_OK(unwrap_map(*cuda, psi.data(), nullptr, m.rows, m.cols, settings, on_cuda.data(), &report));
    size_t same_turn = 0, worst_at = 0;
    double worst = 0;
    for (size_t i = 0; i < psi.size(); ++i) {
      const double d = std::fabs(static_cast<double>(on_cuda[i]) - on_cpu[i]);
      // Results on different turns are about 6.28 or more apart, so a limit of 1 separates them
      // from rounding differences. A NaN fails the comparison and counts as a different turn.
      if (d < 1.0) ++same_turn;
      // Only pixels on the same turn enter the worst error; otherwise one pixel a turn away, which
      // the share below allows, would decide it.
      if (d < 1.0 && d > worst) worst = d, worst_at = i;
    }
    // For 480 x 640 = 307200 pixels this lets at most 30 lie on another turn.
    EXPECT_GE(static_cast<double>(same_turn) / psi.size(), 0.9999) << m.label;
    // The tolerance grows with the value at the worst pixel, as float32 rounding does: about 1e-4
    // near 0 and 0.0041 where the phase is 40.
    EXPECT_LE(worst, 1e-4 * (1 + std::fabs(on_cpu[worst_at]))) << m.label << ", worst at " << worst_at;
  }
}

}  // namespace
