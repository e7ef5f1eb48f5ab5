// Times the least-squares paths of the CPU back end against their physical
// floor, at 480 x 640 up to 8192 x 8192: the plain unwrap as the tool runs it
// (fused into the transforms), the same unwrap with its transforms and sweeps
// one by one, the two real FFTs of its plan alone, and the reweighted method,
// reported per conjugate-gradient iteration. Every unwrapper's result is
// checked against the synthetic truth before it is timed.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/cpu_dct_plan.h"
#include "cpu/cpu_parts.h"
#include "ls_benchmark.h"
#include "solve/methods/unwrap_map.h"
#include "synthetic_phase.h"

namespace {

struct ls_map {
  int rows = 0, cols = 0;
  std::vector<float> truth, wrapped, out;
};

// One map of each size and noise, made once: 8192 x 8192 takes seconds to
// synthesise. With noise, the truth is the noisy phase: an unwrapper can only
// add whole turns to the wrapped values.
ls_map& map_of(int rows, int cols, float sigma = 0.0f) {
  static std::map<std::tuple<int, int, float>, std::unique_ptr<ls_map>> maps;
  std::unique_ptr<ls_map>& m = maps[{rows, cols, sigma}];
  if (!m) {
    m.reset(new ls_map);
    m->rows = rows, m->cols = cols;
    // About 0.5 rad/px at its steepest, whatever the size.
    m->truth = synthetic_surface(rows, cols, 0.15 * (rows + cols));
    if (sigma > 0.0f) {
      std::mt19937 rng(7);
      std::normal_distribution<float> noise(0.0f, sigma);
      for (float& v : m->truth) v += noise(rng);
    }
    m->wrapped = wrap_phases(m->truth);
    m->out.resize(m->truth.size());
  }
  return *m;
}

// irls is timed on a noisy map, where its rounds run all their iterations.
const float kIrlsNoise = 0.3f;

// Fraction of pixels on the truth up to one constant turn.
double fraction_right(const ls_map& m) {
  const double two_pi = 6.283185307179586;
  const long k0 = std::lround((m.out[0] - m.truth[0]) / two_pi);
  size_t good = 0;
  for (size_t i = 0; i < m.truth.size(); ++i)
    if (std::fabs(m.out[i] - m.truth[i] - k0 * two_pi) < 0.5) ++good;
  return static_cast<double>(good) / m.truth.size();
}

backend_ops step_by_step_cpu() {
  backend_ops ops = cpu_backend();
  ops.poisson_solve = nullptr;
  ops.ls_unwrap = nullptr;
  return ops;
}

// Unwraps the map of the state's size once, checks it, then times unwraps
// (the time the tool reports, without planning or buffer set-up).
void time_unwrapper(benchmark::State& state, const backend_ops& ops, unwrap_method method, float sigma = 0.0f) {
  ls_map& m = map_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), sigma);
  unwrap_settings settings;
  settings.method = method;
  map_unwrapper unwrapper(ops, m.rows, m.cols, settings);
  unwrap_report report;
  engine_status status = unwrapper.unwrap(m.wrapped.data(), nullptr, nullptr, m.out.data(), &report);
  if (!status.ok()) {
    state.SkipWithError(describe(status).c_str());
    return;
  }
  const double right = fraction_right(m);
  if (right < 0.9999) {
    state.SkipWithError(("wrong result, nothing timed: " + std::to_string(100 * right) + " % right").c_str());
    return;
  }
  double ms = 0.0;
  for (auto _ : state) {
    status = unwrapper.unwrap(m.wrapped.data(), nullptr, nullptr, m.out.data(), &report);
    ms += report.ms;
  }
  if (!status.ok()) state.SkipWithError(describe(status).c_str());
  const double pixels = static_cast<double>(m.rows) * m.cols;
  state.counters["ns/px"] = benchmark::Counter(1e6 * ms / pixels / state.iterations());
  if (report.cg_iterations > 0) state.counters["CG its"] = report.cg_iterations;
}

void BM_ls_fused(benchmark::State& state) { time_unwrapper(state, cpu_backend(), unwrap_method::ls); }

void BM_ls_step_by_step(benchmark::State& state) {
  static const backend_ops ops = step_by_step_cpu();
  time_unwrapper(state, ops, unwrap_method::ls);
}

void BM_irls(benchmark::State& state) { time_unwrapper(state, cpu_backend(), unwrap_method::irls, kIrlsNoise); }

// The floor of one solve: the forward and inverse real FFTs of the back end's
// plan for the map's shape alone (its row and column passes, estimated, on
// OpenMP's threads, on its buffers). FFTW's own 2-D plan pair on the same
// buffers is timed too, for reference.
struct fft_pair {
  backend_dct_plan* plan = nullptr;
  fftwf_plan r2c_2d = nullptr, c2r_2d = nullptr;
  size_t count;
  fft_pair(int rows, int cols) : count(static_cast<size_t>(rows) * cols) {
    const engine_status made = cpu_dct_plan_create(&plan, rows, cols);
    if (!made.ok()) {
      fprintf(stderr, "engine_benchmark: %s\n", describe(made).c_str());
      exit(1);
    }
    float* real = plan->real_row(0);
    r2c_2d = fftwf_plan_dft_r2c_2d(rows, cols, real, plan->transposed, FFTW_ESTIMATE);
    c2r_2d = fftwf_plan_dft_c2r_2d(rows, cols, plan->transposed, real, FFTW_ESTIMATE);
    const std::vector<float>& wrapped = map_of(rows, cols).wrapped;
    for (int m = 0; m < rows; ++m)
      std::copy(wrapped.begin() + static_cast<size_t>(m) * cols, wrapped.begin() + static_cast<size_t>(m + 1) * cols,
                plan->real_row(m));
  }
  ~fft_pair() {
    fftwf_destroy_plan(r2c_2d);
    fftwf_destroy_plan(c2r_2d);
    cpu_dct_plan_destroy(plan);
  }
  void run() {
    forward_fft(*plan);
    inverse_fft(*plan);
  }
  void run_2d() {
    fftwf_execute(r2c_2d);
    fftwf_execute(c2r_2d);
  }
};

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Times one of the pair's runs, the back end's plan or FFTW's 2-D plan.
void time_fft_pair(benchmark::State& state, void (fft_pair::*run)()) {
  const int rows = static_cast<int>(state.range(0)), cols = static_cast<int>(state.range(1));
  fft_pair pair(rows, cols);
  double ms = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (pair.*run)();
    ms += elapsed_ms(start);
  }
  state.counters["ns/px"] = benchmark::Counter(1e6 * ms / pair.count / state.iterations());
}

void BM_fft_pair(benchmark::State& state) { time_fft_pair(state, &fft_pair::run); }

void BM_fftw_2d_pair(benchmark::State& state) { time_fft_pair(state, &fft_pair::run_2d); }

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({480, 640})->Args({2048, 2048})->Args({4096, 4096})->Args({8192, 8192});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_fft_pair)->Apply(sizes);
BENCHMARK(BM_fftw_2d_pair)->Apply(sizes);
BENCHMARK(BM_ls_fused)->Apply(sizes);
BENCHMARK(BM_ls_step_by_step)->Apply(sizes);
BENCHMARK(BM_irls)->Args({480, 640})->Args({2048, 2048})->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

static double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_least_squares_ratios(int rows, int cols, int rounds) {
  ls_map& clean = map_of(rows, cols);
  ls_map& noisy = map_of(rows, cols, kIrlsNoise);
  unwrap_settings ls_settings, irls_settings;
  ls_settings.method = unwrap_method::ls;
  irls_settings.method = unwrap_method::irls;
  map_unwrapper ls(cpu_backend(), rows, cols, ls_settings), irls(cpu_backend(), rows, cols, irls_settings);
  fft_pair pair(rows, cols);
  unwrap_report report;
  int iterations = 0;
  // Both unwrappers plan and set up on their first map; that map is checked.
  for (map_unwrapper* u : {&ls, &irls}) {
    ls_map& m = u == &ls ? clean : noisy;
    const engine_status status = u->unwrap(m.wrapped.data(), nullptr, nullptr, m.out.data(), &report);
    if (!status.ok() || fraction_right(m) < 0.9999) {
      fprintf(stderr, "engine_benchmark: %s at %d x %d is wrong, nothing timed\n", u == &ls ? "ls" : "irls", rows,
              cols);
      exit(1);
    }
    iterations = report.cg_iterations;
  }
  std::vector<double> fft_ms, ls_ms, irls_ms;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    pair.run();
    fft_ms.push_back(elapsed_ms(start));
    ls.unwrap(clean.wrapped.data(), nullptr, nullptr, clean.out.data(), &report);
    ls_ms.push_back(report.ms);
    irls.unwrap(noisy.wrapped.data(), nullptr, nullptr, noisy.out.data(), &report);
    irls_ms.push_back(report.ms);
  }
  const double f = median_of(fft_ms), l = median_of(ls_ms), i = median_of(irls_ms);
  // irls is one least-squares solve, then rounds of conjugate-gradient
  // iterations; each iteration's share carries its round's set-up.
  const double per_iteration = (i - l) / iterations;
  printf("interleaved at %d x %d, %d rounds: FFT pair %.2f ms, ls %.2f ms (%.2f x the FFT pair, %.1f ns/px), "
         "irls (noise %.1f rad) %.2f ms = ls + %d CG iterations of %.2f ms (%.2f x ls)\n",
         rows, cols, rounds, f, l, l / f, 1e6 * l / (static_cast<double>(rows) * cols), kIrlsNoise, i, iterations,
         per_iteration, per_iteration / l);
}
