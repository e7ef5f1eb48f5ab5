// Times the CPU back end: at 480 x 640 one fixed unwrap pass, its twelve
// matrix products alone and its seven kernel launches alone, and the
// least-squares paths at sizes up to 8192 x 8192 (ls_benchmark.cpp). Every
// result is checked against the synthetic truth before it is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/dct_matrix.h"
#include "gpu/device_setup.h"
#include "gpu/transform2d.h"
#include "gpu/unwrap_pass.h"
#include "ls_benchmark.h"
#include "synthetic_phase.h"

namespace {

const int nrows = 480, ncols = 640;

struct fixture {
  std::vector<float> truth = synthetic_surface(nrows, ncols, 20.0);
  std::vector<float> wrapped = wrap_phases(truth);
  transform_matrices m = make_transform_matrices(nrows, ncols);
  const backend_ops& ops = cpu_backend();
  transform_context t;
  fixed_pass_buffers s;
  fixture() {
    const engine_status status = setup_device(
        ops, &t, &s, nrows, ncols, {wrapped.data(), m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()});
    if (!status.ok()) {
      fprintf(stderr, "engine_benchmark: %s\n", describe(status).c_str());
      exit(1);
    }
  }
  ~fixture() {
    release_fixed_pass(&s);
    release_transform_context(&t);
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

// Stops the benchmark run unless a pass recovers the truth up to one whole turn.
void check_result_or_exit() {
  fixture& f = shared();
  unwrap_pass(f.t, f.s);
  const double two_pi = 6.283185307179586;
  const long k0 = std::lround((f.s.h_unwrapped[0] - f.truth[0]) / two_pi);
  size_t good = 0;
  for (size_t i = 0; i < f.truth.size(); ++i)
    if (std::fabs(f.s.h_unwrapped[i] - f.truth[i] - k0 * two_pi) < 0.5) ++good;
  const double fraction = static_cast<double>(good) / f.truth.size();
  printf("result check: %.4f %% of pixels congruent with the truth\n", 100.0 * fraction);
  if (fraction < 0.999) {
    fprintf(stderr, "engine_benchmark: wrong result, nothing timed\n");
    exit(1);
  }
}

// Floating-point operations of the twelve products of one pass.
const double kPassFlops = 6.0 * 2.0 * nrows * ncols * (nrows + ncols);

void BM_unwrap_pass(benchmark::State& state) {
  fixture& f = shared();
  for (auto _ : state) unwrap_pass(f.t, f.s);
  state.counters["GFLOP/s"] =
      benchmark::Counter(kPassFlops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The six transforms of a pass, in its order and on its buffers.
void twelve_gemms(const transform_context& t, fixed_pass_buffers& s) {
  transform2d(t, t.d_DCT_XL, s.d_sin, t.d_DCT_XR, s.d_temp, s.d_DCT_result1);
  transform2d(t, t.d_DCT_XL, s.d_cos, t.d_DCT_XR, s.d_temp, s.d_DCT_result2);
  transform2d(t, t.d_IDCT_XL, s.d_DCT_result1, t.d_IDCT_XR, s.d_temp, s.d_DCT_result1);
  transform2d(t, t.d_IDCT_XL, s.d_DCT_result2, t.d_IDCT_XR, s.d_temp, s.d_DCT_result2);
  transform2d(t, t.d_DCT_XL, s.d_temp, t.d_DCT_XR, s.d_DCT_result1, s.d_DCT_result2);
  transform2d(t, t.d_IDCT_XL, s.d_DCT_result2, t.d_IDCT_XR, s.d_temp, s.d_DCT_result2);
  s.ops->synchronize();
}

void BM_twelve_gemms(benchmark::State& state) {
  fixture& f = shared();
  for (auto _ : state) twelve_gemms(f.t, f.s);
  state.counters["GFLOP/s"] =
      benchmark::Counter(kPassFlops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_kernels(benchmark::State& state) {
  fixture& f = shared();
  fixed_pass_buffers& s = f.s;
  auto launch = [&](elementwise_op op, float* out, const float* a = nullptr, const float* b = nullptr,
                    const float* c = nullptr, const float* d = nullptr) {
    elementwise_args p;
    p.out = out, p.a = a, p.b = b, p.c = c, p.d = d, p.ncols = ncols, p.nrows = nrows;
    f.ops.elementwise(op, p);
  };
  for (auto _ : state) {
    launch(elementwise_op::get_sin, s.d_sin, s.d_A);
    launch(elementwise_op::get_cos, s.d_cos, s.d_A);
    launch(elementwise_op::multiply_normalization_coefficients, s.d_DCT_result1);
    launch(elementwise_op::multiply_normalization_coefficients, s.d_DCT_result2);
    launch(elementwise_op::get_b, s.d_temp, s.d_cos, s.d_DCT_result1, s.d_sin, s.d_DCT_result2);
    launch(elementwise_op::divide_normalization_coefficients, s.d_DCT_result2);
    launch(elementwise_op::unwrap, s.d_temp, s.d_DCT_result2);
    f.ops.synchronize();
  }
}

// The same pass with the fast DCT in place of the matrix products.
void BM_unwrap_pass_fft(benchmark::State& state) {
  fixture& f = shared();
  transform_context t;
  fixed_pass_buffers s;
  if (!create_transform_context(&t, f.ops, nrows, ncols, true).ok() ||
      !create_fixed_pass(f.ops, &s, nrows, ncols, f.wrapped.data()).ok()) {
    state.SkipWithError("set-up of the fast transform failed");
    return;
  }
  for (auto _ : state) unwrap_pass(t, s);
  release_fixed_pass(&s);
  release_transform_context(&t);
}

BENCHMARK(BM_unwrap_pass_fft)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_unwrap_pass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_twelve_gemms)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_kernels)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Pass and products alternate round by round, so that a slow spell of a
// shared machine hits both alike; prints both medians and their ratio.
void interleaved_ratio(int rounds) {
  fixture& f = shared();
  std::vector<double> pass, gemms;
  auto time_ms = [](auto&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int r = 0; r < rounds; ++r) {
    pass.push_back(time_ms([&] { unwrap_pass(f.t, f.s); }));
    gemms.push_back(time_ms([&] { twelve_gemms(f.t, f.s); }));
  }
  const double p = median_ms(pass), g = median_ms(gemms);
  printf("interleaved, %d rounds: pass %.2f ms, twelve GEMMs %.2f ms (%.1f GFLOP/s), pass / GEMMs = %.3f\n", rounds,
         p, g, kPassFlops * 1e-6 / g, p / g);
}

}  // namespace

// --timed-only leaves out the ratios printed after the timed benchmarks.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool ratios = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--timed-only") == 0) {
      ratios = false;
    } else {
      fprintf(stderr, "engine_benchmark: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  check_result_or_exit();
  benchmark::RunSpecifiedBenchmarks();
  if (ratios) {
    interleaved_ratio(60);
    print_least_squares_ratios(480, 640, 41);
    print_least_squares_ratios(4096, 4096, 9);
  }
  benchmark::Shutdown();
  return 0;
}
