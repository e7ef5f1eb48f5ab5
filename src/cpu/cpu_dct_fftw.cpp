// Fast orthonormal 2-D DCT on the CPU: the real 2-D FFT of the plan
// (cpu_dct_plan.h) between an even-odd reordering of both axes and a twiddle
// pass (Makhoul's method in two dimensions). The twiddles and scales are the
// per-axis tables of kernel/dct_fft_steps.h. FFTW's own REDFT10/REDFT01
// transforms measured 1.5-2.5x slower here.
//
// With V the 2-D DFT of the reordered image, a = pi k / 2M, b = pi l / 2N,
// and C the unnormalised 2-D DCT-II:
//   C(k, l) = 1/2 Re{ e^-ia [ e^-ib V(k, l) + e^ib V(k, N - l) ] }
//   V(k, l) = e^i(a+b) [ (C(k, l) - C(M-k, N-l)) - i (C(k, N-l) + C(M-k, l)) ]
// where C at row M or column N is 0. The orthonormal Y(k, l) is s_k s_l C(k, l).
// The plan holds V for l <= N/2, transposed; the rest is
// V(k, l) = conj V(M-k, N-l).
#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <new>

#include <mutex>
#include <vector>

#include "core/dct_matrix.h"
#include "core/vector_clones.h"
#include "cpu/cpu_dct_plan.h"
#include "cpu/cpu_parts.h"
#include "kernels/dct_fft_steps.h"

namespace {

// FFTW_ESTIMATE plans without timing candidates. FFTW_MEASURE makes the
// transforms somewhat faster, but its planning takes longer than a whole
// unwrap of a common size, and a run of the tool plans once.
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

// One output coefficient from P = V(k, l) and Q = V(k, N - l).
inline float dct2_coefficient(float pr, float pi, float qr, float qi, float ca, float sa, float cb, float sb,
                              float scale) {
  const float zr = cb * (pr + qr) + sb * (pi - qi);
  const float zi = cb * (pi + qi) - sb * (pr - qr);
  return scale * (ca * zr + sa * zi);
}

// Columns j and N - j of Y from row j of the transposed spectrum, where
// V(k, j) is stored and V(k, N - j) = conj V(M - k, j).
void spectrum_to_dct2(const backend_dct_plan& p, float* Y) {
  const int M = p.nrows, N = p.ncols, half = p.half;
  const dct_fft_tables &r = p.rows_axis, &c = p.cols_axis;
#pragma omp parallel for schedule(static) num_threads(p.threads)
  for (int j = 0; j < half; ++j) {
    const fftwf_complex* v = p.spectrum_row(j);
    const int j2 = N - j;
    const bool other = j > 0 && j2 > j;  // column N - j is a column of its own
    const float cj = c.cos_k[j], sj = c.sin_k[j], scale_j = 0.5f * c.scale[j];
    const float cj2 = other ? c.cos_k[j2] : 0.0f, sj2 = other ? c.sin_k[j2] : 0.0f;
    const float scale_j2 = other ? 0.5f * c.scale[j2] : 0.0f;
    for (int k = 0; k < M; ++k) {
      const int k2 = (M - k) % M;
      const float ca = r.cos_k[k], sa = r.sin_k[k], sk = r.scale[k];
      float* y = Y + static_cast<size_t>(k) * N;
      y[j] = dct2_coefficient(v[k][0], v[k][1], v[k2][0], -v[k2][1], ca, sa, cj, sj, sk * scale_j);
      if (other) y[j2] = dct2_coefficient(v[k2][0], -v[k2][1], v[k][0], v[k][1], ca, sa, cj2, sj2, sk * scale_j2);
    }
  }
}

// Row l of the transposed spectrum from columns l and N - l of Y.
void dct3_to_spectrum(const backend_dct_plan& p, const float* Y) {
  const int M = p.nrows, N = p.ncols, half = p.half;
  const dct_fft_tables &r = p.rows_axis, &c = p.cols_axis;
  const float* ci = c.inverse_scale.data();
#pragma omp parallel for schedule(static) num_threads(p.threads)
  for (int l = 0; l < half; ++l) {
    fftwf_complex* out = p.spectrum_row(l);
    const int l2 = N - l;  // column N is 0
    for (int k = 0; k < M; ++k) {
      // Rows k and M - k of C, with the inverse FFT's 1 / MN folded in; row M is 0.
      const float* yk = Y + static_cast<size_t>(k) * N;
      const float* ym = k > 0 ? Y + static_cast<size_t>(M - k) * N : nullptr;
      const float rk = r.inverse_scale[k], rm = k > 0 ? r.inverse_scale[M - k] : 0.0f;
      const float c_kl = yk[l] * rk * ci[l];
      const float c_kl2 = l > 0 ? yk[l2] * rk * ci[l2] : 0.0f;
      const float c_ml = ym ? ym[l] * rm * ci[l] : 0.0f;
      const float c_ml2 = ym && l > 0 ? ym[l2] * rm * ci[l2] : 0.0f;
      const float re = c_kl - c_ml2;
      const float im = -(c_kl2 + c_ml);
      // e^i(a+b) from the per-axis cos and sin of a and b.
      const float cl = c.cos_k[l], sl = c.sin_k[l];
      const float ct = r.cos_k[k] * cl - r.sin_k[k] * sl;
      const float st = r.sin_k[k] * cl + r.cos_k[k] * sl;
      out[k][0] = ct * re - st * im;
      out[k][1] = st * re + ct * im;
    }
  }
}

// Columns in a block of the blocked column pass: about 128 KB of spectrum,
// which stays in L2 between its transforms, in a multiple of 4 columns (see
// backend_dct_plan), or all the columns in one block.
int block_width(int nrows, int half) {
  const size_t bytes = 128 * 1024;
  const int fit = static_cast<int>(bytes / (sizeof(fftwf_complex) * static_cast<size_t>(nrows)));
  return std::min(half, std::max(4, std::min(64, fit / 4 * 4)));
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
    p->row_eigenvalues = laplacian_axis_eigenvalues(nrows);
    p->col_eigenvalues = laplacian_axis_eigenvalues(ncols);
    for (int k = 0; k < nrows; ++k) {
      const int mirror = (nrows - k) % nrows;
      p->mirror_cos_k.push_back(p->rows_axis.cos_k[mirror]);
      p->mirror_sin_k.push_back(p->rows_axis.sin_k[mirror]);
      p->mirror_row_eigenvalues.push_back(p->row_eigenvalues[mirror]);
    }
  } catch (const std::bad_alloc&) {
    delete p;
    return cpu_out_of_memory("DCT table", sizeof(float) * 4 * (static_cast<size_t>(nrows) + ncols), __FILE__,
                             __LINE__);
  }
  p->half = ncols / 2 + 1;
  const size_t spectrum_count = static_cast<size_t>(nrows) * p->half;
  // The back end's own buffers: zeroed, and for large maps in huge pages,
  // which made the column pass of a 4096 x 4096 FFT pair a quarter faster
  // (fewer TLB misses at a stride of 16 KB).
  float *rows = nullptr, *transposed = nullptr;
  const bool allocated = cpu_alloc(&rows, sizeof(fftwf_complex) * spectrum_count).ok() &&
                         cpu_alloc(&transposed, sizeof(fftwf_complex) * spectrum_count).ok();
  p->rows = reinterpret_cast<fftwf_complex*>(rows);
  p->transposed = reinterpret_cast<fftwf_complex*>(transposed);
  if (allocated) {
    const std::lock_guard<std::mutex> hold(planner_lock());
    p->threads = cpu_threads_for(static_cast<size_t>(nrows) * ncols);
    if (threads_ready()) fftwf_plan_with_nthreads(p->threads);
    fftwf_set_timelimit(kPlanningSeconds);
    const int n_row[] = {ncols};
    const bool in_place = static_cast<size_t>(nrows) * ncols >= kRowsInPlaceFrom;
    p->real = in_place ? rows : transposed;
    p->real_stride = in_place ? 2 * static_cast<size_t>(p->half) : static_cast<size_t>(ncols);
    const int stride = static_cast<int>(p->real_stride);
    p->rows_r2c = fftwf_plan_many_dft_r2c(1, n_row, nrows, p->real, nullptr, 1, stride, p->rows, nullptr, 1, p->half,
                                          kPlanFlags);
    p->rows_c2r = fftwf_plan_many_dft_c2r(1, n_row, nrows, p->rows, nullptr, 1, p->half, p->real, nullptr, 1, stride,
                                          kPlanFlags);
    // Columns of the row spectra (stride half) to rows of the transposed spectrum, and back.
    const fftwf_iodim column_in = {nrows, p->half, 1}, columns_in = {p->half, 1, nrows};
    const fftwf_iodim column_out = {nrows, 1, p->half}, columns_out = {p->half, nrows, 1};
    p->cols_forward =
        fftwf_plan_guru_dft(1, &column_in, 1, &columns_in, p->rows, p->transposed, FFTW_FORWARD, kPlanFlags);
    p->cols_backward =
        fftwf_plan_guru_dft(1, &column_out, 1, &columns_out, p->transposed, p->rows, FFTW_BACKWARD, kPlanFlags);
    // The same for blocks of columns, on one thread each: several blocks run at once.
    if (threads_ready()) fftwf_plan_with_nthreads(1);
    p->block_cols = block_width(nrows, p->half);
    p->last_block_cols = p->half - (p->half - 1) / p->block_cols * p->block_cols;
    auto block_plans = [&](int width, fftwf_plan* forward, fftwf_plan* backward) {
      const fftwf_iodim block_in = {width, 1, nrows}, block_out = {width, nrows, 1};
      *forward = fftwf_plan_guru_dft(1, &column_in, 1, &block_in, p->rows, p->transposed, FFTW_FORWARD, kPlanFlags);
      *backward =
          fftwf_plan_guru_dft(1, &column_out, 1, &block_out, p->transposed, p->rows, FFTW_BACKWARD, kPlanFlags);
    };
    block_plans(p->block_cols, &p->block_forward, &p->block_backward);
    if (p->last_block_cols != p->block_cols)
      block_plans(p->last_block_cols, &p->last_block_forward, &p->last_block_backward);
  }
  const bool last_planned = p->last_block_cols == p->block_cols || (p->last_block_forward && p->last_block_backward);
  if (!p->rows_r2c || !p->rows_c2r || !p->cols_forward || !p->cols_backward || !p->block_forward ||
      !p->block_backward || !last_planned) {
    cpu_dct_plan_destroy(p);
    return cpu_out_of_memory("FFT plan", 2 * sizeof(fftwf_complex) * spectrum_count, __FILE__, __LINE__);
  }
  *plan = p;
  return {};
}

void cpu_dct_plan_destroy(backend_dct_plan* p) {
  if (!p) return;
  {
    const std::lock_guard<std::mutex> hold(planner_lock());
    for (fftwf_plan plan : {p->rows_r2c, p->rows_c2r, p->cols_forward, p->cols_backward, p->block_forward,
                            p->block_backward, p->last_block_forward, p->last_block_backward})
      if (plan) fftwf_destroy_plan(plan);
  }
  if (p->rows) cpu_free(reinterpret_cast<float*>(p->rows));
  if (p->transposed) cpu_free(reinterpret_cast<float*>(p->transposed));
  delete p;
}

// Each pair of columns (2n, 2n + 1) in one step, which vectorises as a
// shuffle of two loads, the second one reversed.
PHASE_VECTOR_CLONES void reorder_row(const float* PHASE_RESTRICT x, float* PHASE_RESTRICT v, int N) {
  const int pairs = N / 2;
  for (int n = 0; n < pairs; ++n) {
    v[n] = x[2 * n];
    v[N - 1 - n] = x[2 * n + 1];
  }
  if (N % 2) v[pairs] = x[N - 1];
}

PHASE_VECTOR_CLONES void restore_row(const float* PHASE_RESTRICT v, float* PHASE_RESTRICT x, int N) {
  const int pairs = N / 2;
  for (int n = 0; n < pairs; ++n) {
    x[2 * n] = v[n];
    x[2 * n + 1] = v[N - 1 - n];
  }
  if (N % 2) x[N - 1] = v[pairs];
}

// real[m][n] = X[src(m)][src(n)]: even elements forward, odd ones backward.
void gather_reordered(const backend_dct_plan& p, const float* X) {
  const int M = p.nrows, N = p.ncols;
#pragma omp parallel for schedule(static) num_threads(p.threads)
  for (int m = 0; m < M; ++m) reorder_row(X + static_cast<size_t>(makhoul_source(m, M)) * N, p.real_row(m), N);
}

// X[src(m)][src(n)] = real[m][n].
void scatter_reordered(const backend_dct_plan& p, float* X) {
  const int M = p.nrows, N = p.ncols;
#pragma omp parallel for schedule(static) num_threads(p.threads)
  for (int m = 0; m < M; ++m) restore_row(p.real_row(m), X + static_cast<size_t>(makhoul_source(m, M)) * N, N);
}

// T is not needed: the plan's own buffers hold the intermediate data.
engine_status cpu_dct_forward(backend_dct_plan* plan, const float* X, float*, float* Y) {
  gather_reordered(*plan, X);
  forward_fft(*plan);
  spectrum_to_dct2(*plan, Y);
  return {};
}

engine_status cpu_dct_inverse(backend_dct_plan* plan, const float* X, float*, float* Y) {
  dct3_to_spectrum(*plan, X);
  inverse_fft(*plan);
  scatter_reordered(*plan, Y);
  return {};
}
