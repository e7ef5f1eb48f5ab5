// Times the CPU back end at 480 x 640: one unwrap pass, its twelve matrix
// products alone, and its seven kernel launches alone. The result of a pass is
// checked against the synthetic truth before anything is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gpu/device_setup.h"
#include "gpu/transform2d.h"
#include "gpu/unwrap_pass.h"
#include "host/dct_matrix.h"
#include "synthetic_phase.h"

using namespace PHASE_BACKEND;

namespace {

const int nrows = 480, ncols = 640;

struct fixture {
  std::vector<float> truth = synthetic_surface(nrows, ncols, 20.0);
  std::vector<float> wrapped = wrap_phases(truth);
  transform_matrices m = make_transform_matrices(nrows, ncols);
  engine_state s;
  fixture() {
    setup_device(&s, nrows, ncols,
                 {wrapped.data(), m.DCT_XL.data(), m.DCT_XR.data(), m.IDCT_XL.data(), m.IDCT_XR.data()});
  }
  ~fixture() { release_device(&s); }
};

fixture& shared() {
  static fixture f;
  return f;
}

// Stops the benchmark run unless a pass recovers the truth up to one whole turn.
void check_result_or_exit() {
  fixture& f = shared();
  unwrap_pass(f.s);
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
  for (auto _ : state) unwrap_pass(f.s);
  state.counters["GFLOP/s"] =
      benchmark::Counter(kPassFlops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The six transforms of a pass, in its order and on its buffers.
void twelve_gemms(engine_state& s) {
  transform2d(s, s.d_DCT_XL, s.d_sin, s.d_DCT_XR, s.d_temp, s.d_DCT_result1);
  transform2d(s, s.d_DCT_XL, s.d_cos, s.d_DCT_XR, s.d_temp, s.d_DCT_result2);
  transform2d(s, s.d_IDCT_XL, s.d_DCT_result1, s.d_IDCT_XR, s.d_temp, s.d_DCT_result1);
  transform2d(s, s.d_IDCT_XL, s.d_DCT_result2, s.d_IDCT_XR, s.d_temp, s.d_DCT_result2);
  transform2d(s, s.d_DCT_XL, s.d_temp, s.d_DCT_XR, s.d_DCT_result1, s.d_DCT_result2);
  transform2d(s, s.d_IDCT_XL, s.d_DCT_result2, s.d_IDCT_XR, s.d_temp, s.d_DCT_result2);
  device_synchronize();
}

void BM_twelve_gemms(benchmark::State& state) {
  fixture& f = shared();
  for (auto _ : state) twelve_gemms(f.s);
  state.counters["GFLOP/s"] =
      benchmark::Counter(kPassFlops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_kernels(benchmark::State& state) {
  fixture& f = shared();
  engine_state& s = f.s;
  for (auto _ : state) {
    launch_get_sin(s.grid, s.threads, s.d_sin, s.d_A, ncols, nrows);
    launch_get_cos(s.grid, s.threads, s.d_cos, s.d_A, ncols, nrows);
    launch_multiply_normalization_coefficients(s.grid, s.threads, s.d_DCT_result1, ncols, nrows);
    launch_multiply_normalization_coefficients(s.grid, s.threads, s.d_DCT_result2, ncols, nrows);
    launch_get_b(s.grid, s.threads, s.d_temp, s.d_cos, s.d_DCT_result1, s.d_sin, s.d_DCT_result2, ncols, nrows);
    launch_divide_normalization_coefficients(s.grid, s.threads, s.d_DCT_result2, ncols, nrows);
    launch_unwrap(s.grid, s.threads, s.d_temp, s.d_DCT_result2, ncols, nrows);
    device_synchronize();
  }
}

// The same pass with the fast DCT in place of the matrix products.
void BM_unwrap_pass_fft(benchmark::State& state) {
  fixture& f = shared();
  engine_state s;
  setup_device_fft(&s, nrows, ncols, f.wrapped.data());
  for (auto _ : state) unwrap_pass(s);
  release_device(&s);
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
    pass.push_back(time_ms([&] { unwrap_pass(f.s); }));
    gemms.push_back(time_ms([&] { twelve_gemms(f.s); }));
  }
  const double p = median_ms(pass), g = median_ms(gemms);
  printf("interleaved, %d rounds: pass %.2f ms, twelve GEMMs %.2f ms (%.1f GFLOP/s), pass / GEMMs = %.3f\n", rounds,
         p, g, kPassFlops * 1e-6 / g, p / g);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  check_result_or_exit();
  benchmark::RunSpecifiedBenchmarks();
  interleaved_ratio(60);
  benchmark::Shutdown();
  return 0;
}
