// Fast orthonormal 2-D DCT on the CPU: one two-dimensional real FFT of FFTW
// between an even-odd reordering of both axes and a twiddle pass (Makhoul's
// method in two dimensions). The twiddles and scales are the per-axis tables
// of kernel/dct_fft_steps.h. FFTW's own REDFT10/REDFT01 transforms, and one
// real FFT per axis with a transpose between, measured 1.5-2.5x slower here.
//
// With V the 2-D DFT of the reordered image, a = pi k / 2M, b = pi l / 2N,
// and C the unnormalised 2-D DCT-II:
//   C(k, l) = 1/2 Re{ e^-ia [ e^-ib V(k, l) + e^ib V(k, N - l) ] }
//   V(k, l) = e^i(a+b) [ (C(k, l) - C(M-k, N-l)) - i (C(k, N-l) + C(M-k, l)) ]
// where C at row M or column N is 0. The orthonormal Y(k, l) is s_k s_l C(k, l).
#include <fftw3.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <new>

#include <mutex>
#include <vector>

#include "cpu/cpu_dct_plan.h"
#include "cpu/cpu_parts.h"
#include "gpu/kernel/dct_fft_steps.h"

namespace {

// FFTW_ESTIMATE plans without timing candidates. FFTW_MEASURE made the
// 480 x 640 real FFTs 20-40 % faster here, but its planning took 25-40 ms,
// more than a whole unwrap of that size, and a run of the tool plans once.
// The time limit (seconds per plan) bounds planning should the flags change.
const unsigned kPlanFlags = FFTW_ESTIMATE;
const double kPlanningSeconds = 0.02;

bool threads_ready() {
  static const bool ready = fftwf_init_threads() != 0;
  return ready;
}

// FFTW's planner is not thread-safe: planning and destroying plans take this lock.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<float> axis_eigenvalues(int n) {
  const double pi = 3.14159265358979323846;
  std::vector<float> e(n);
  for (int k = 0; k < n; ++k) e[k] = static_cast<float>(2.0 - 2.0 * std::cos(pi * k / n));
  return e;
}

// real[m][n] = X[src(m)][src(n)]: even elements forward, odd ones backward.
void gather_reordered(const backend_dct_plan& p, const float* X) {
  const int M = p.nrows, N = p.ncols;
#pragma omp parallel for schedule(static)
  for (int m = 0; m < M; ++m) {
    const float* x = X + static_cast<size_t>(makhoul_source(m, M)) * N;
    float* v = p.real + static_cast<size_t>(m) * N;
    for (int n = 0; n < (N + 1) / 2; ++n) v[n] = x[2 * n];
    for (int n = 0; n < N / 2; ++n) v[N - 1 - n] = x[2 * n + 1];
  }
}

// Y[src(m)][src(n)] = real[m][n].
void scatter_reordered(const backend_dct_plan& p, float* Y) {
  const int M = p.nrows, N = p.ncols;
#pragma omp parallel for schedule(static)
  for (int m = 0; m < M; ++m) {
    float* y = Y + static_cast<size_t>(makhoul_source(m, M)) * N;
    const float* v = p.real + static_cast<size_t>(m) * N;
    for (int n = 0; n < (N + 1) / 2; ++n) y[2 * n] = v[n];
    for (int n = 0; n < N / 2; ++n) y[2 * n + 1] = v[N - 1 - n];
  }
}

// One output coefficient from P = V(k, l) and Q = V(k, N - l).
inline float dct2_coefficient(float pr, float pi, float qr, float qi, float ca, float sa, float cb, float sb,
                              float scale) {
  const float zr = cb * (pr + qr) + sb * (pi - qi);
  const float zi = cb * (pi + qi) - sb * (pr - qr);
  return scale * (ca * zr + sa * zi);
}

void spectrum_to_dct2(const backend_dct_plan& p, float* Y) {
  const int M = p.nrows, N = p.ncols, half = N / 2 + 1;
  const dct_fft_tables &r = p.rows_axis, &c = p.cols_axis;
#pragma omp parallel for schedule(static)
  for (int k = 0; k < M; ++k) {
    const fftwf_complex* row = p.spectrum + static_cast<size_t>(k) * half;
    const fftwf_complex* mirror = p.spectrum + static_cast<size_t>((M - k) % M) * half;
    const float ca = r.cos_k[k], sa = r.sin_k[k], sk = 0.5f * r.scale[k];
    float* y = Y + static_cast<size_t>(k) * N;
    // Stored half: V(k, N-l) = conj V(M-k, l).
    for (int l = 0; l < half && l < N; ++l)
      y[l] = dct2_coefficient(row[l][0], row[l][1], mirror[l][0], -mirror[l][1], ca, sa, c.cos_k[l], c.sin_k[l],
                              sk * c.scale[l]);
    // Other half: V(k, l) = conj V(M-k, N-l).
    for (int l = half; l < N; ++l) {
      const int l2 = N - l;
      y[l] = dct2_coefficient(mirror[l2][0], -mirror[l2][1], row[l2][0], row[l2][1], ca, sa, c.cos_k[l],
                              c.sin_k[l], sk * c.scale[l]);
    }
  }
}

void dct3_to_spectrum(const backend_dct_plan& p, const float* Y) {
  const int M = p.nrows, N = p.ncols, half = N / 2 + 1;
  const dct_fft_tables &r = p.rows_axis, &c = p.cols_axis;
  const float* ci = c.inverse_scale.data();
#pragma omp parallel for schedule(static)
  for (int k = 0; k < M; ++k) {
    // Rows k and M - k of C, with the inverse FFT's 1 / MN folded in; row M is 0.
    const float* yk = Y + static_cast<size_t>(k) * N;
    const float* ym = k > 0 ? Y + static_cast<size_t>(M - k) * N : nullptr;
    const float rk = r.inverse_scale[k], rm = k > 0 ? r.inverse_scale[M - k] : 0.0f;
    fftwf_complex* out = p.spectrum + static_cast<size_t>(k) * half;
    for (int l = 0; l < half; ++l) {
      const int l2 = N - l;  // column N is 0
      const float c_kl = yk[l] * rk * ci[l];
      const float c_kl2 = l > 0 ? yk[l2] * rk * ci[l2] : 0.0f;
      const float c_ml = ym ? ym[l] * rm * ci[l] : 0.0f;
      const float c_ml2 = ym && l > 0 ? ym[l2] * rm * ci[l2] : 0.0f;
      const float re = c_kl - c_ml2;
      const float im = -(c_kl2 + c_ml);
      // e^i(a+b) from the per-axis cos and sin of a and b.
      const float ct = r.cos_k[k] * c.cos_k[l] - r.sin_k[k] * c.sin_k[l];
      const float st = r.sin_k[k] * c.cos_k[l] + r.cos_k[k] * c.sin_k[l];
      out[l][0] = ct * re - st * im;
      out[l][1] = st * re + ct * im;
    }
  }
}

}  // namespace

engine_status cpu_dct_plan_create(backend_dct_plan** plan, int nrows, int ncols) {
  *plan = nullptr;
  auto* p = new (std::nothrow) backend_dct_plan;
  if (!p) return cpu_out_of_memory("DCT plan", sizeof(backend_dct_plan), __FILE__, __LINE__);
  p->nrows = nrows;
  p->ncols = ncols;
  try {
    p->rows_axis = make_dct_fft_tables(nrows);
    p->cols_axis = make_dct_fft_tables(ncols);
    p->row_eigenvalues = axis_eigenvalues(nrows);
    p->col_eigenvalues = axis_eigenvalues(ncols);
  } catch (const std::bad_alloc&) {
    delete p;
    return cpu_out_of_memory("DCT table", sizeof(float) * 4 * (static_cast<size_t>(nrows) + ncols), __FILE__,
                             __LINE__);
  }
  const size_t real_count = static_cast<size_t>(nrows) * ncols;
  const size_t spectrum_count = static_cast<size_t>(nrows) * (ncols / 2 + 1);
  // The back end's own buffers: zeroed, and for large maps in huge pages,
  // which made the column passes of a 4096 x 4096 FFT pair a quarter faster
  // (fewer TLB misses at a stride of 16 KB).
  float* spectrum = nullptr;
  const bool allocated = cpu_alloc(&p->real, sizeof(float) * real_count).ok() &&
                         cpu_alloc(&spectrum, sizeof(fftwf_complex) * spectrum_count).ok();
  p->spectrum = reinterpret_cast<fftwf_complex*>(spectrum);
  if (allocated) {
    const std::lock_guard<std::mutex> hold(planner_lock());
    if (threads_ready()) fftwf_plan_with_nthreads(omp_get_max_threads());
    fftwf_set_timelimit(kPlanningSeconds);
    p->r2c = fftwf_plan_dft_r2c_2d(nrows, ncols, p->real, p->spectrum, kPlanFlags);
    p->c2r = fftwf_plan_dft_c2r_2d(nrows, ncols, p->spectrum, p->real, kPlanFlags);
  }
  if (!p->r2c || !p->c2r) {
    cpu_dct_plan_destroy(p);
    return cpu_out_of_memory("FFT plan", sizeof(float) * (real_count + 2 * spectrum_count), __FILE__, __LINE__);
  }
  *plan = p;
  return {};
}

void cpu_dct_plan_destroy(backend_dct_plan* p) {
  if (!p) return;
  {
    const std::lock_guard<std::mutex> hold(planner_lock());
    if (p->r2c) fftwf_destroy_plan(p->r2c);
    if (p->c2r) fftwf_destroy_plan(p->c2r);
  }
  if (p->real) cpu_free(p->real);
  if (p->spectrum) cpu_free(reinterpret_cast<float*>(p->spectrum));
  delete p;
}

// T is not needed: the plan's own buffers hold the intermediate data.
engine_status cpu_dct_forward(backend_dct_plan* plan, const float* X, float*, float* Y) {
  gather_reordered(*plan, X);
  fftwf_execute(plan->r2c);
  spectrum_to_dct2(*plan, Y);
  return {};
}

engine_status cpu_dct_inverse(backend_dct_plan* plan, const float* X, float*, float* Y) {
  dct3_to_spectrum(*plan, X);
  fftwf_execute(plan->c2r);
  scatter_reordered(*plan, Y);
  return {};
}
