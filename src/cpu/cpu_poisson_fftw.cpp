// The unit-weight least-squares solves of the CPU back end, fused around
// FFTW's real FFT pair: the Poisson solve is one reordering sweep, the row
// FFTs, the column FFTs and a sweep of the half spectrum a block of columns
// at a time (in cache between them), the inverse row FFTs and one reordering
// sweep back, instead of a DCT, a division sweep and an inverse DCT with a
// twiddle and a reorder pass each. The plain least-squares unwrap also folds the
// wrapped divergence into the first sweep, and the alignment of the constant
// and the snap onto the fit into two sweeps after the inverse FFT.
//
// The spectrum sweep works on the DCT of the reordered image without storing
// it (Makhoul's method, as in cpu_dct_fftw.cpp). With V the half spectrum,
// rows k and M - k and columns l and N - l of the unnormalised DCT-II C come
// from V(k, l) and V(M - k, l) alone, since V(k, N - l) = conj V(M - k, l):
//   C(k, l) = Re{ e^-ia [ e^-ib V(k, l) + e^ib V(k, N - l) ] },  a = pi k / 2M, b = pi l / 2N.
// Dividing by the eigenvalue and by the inverse transform's normalisation,
// C'(k, l) = C(k, l) / (2 lambda(k, l) M N), with C'(0, 0) = 0 (zero mean),
// and the inverse spectrum is
//   V'(k, l) = e^i(a+b) [ (C'(k, l) - C'(M-k, N-l)) - i (C'(k, N-l) + C'(M-k, l)) ],
// where C' at row M or column N is 0. The orthonormal scales cancel. The plan
// holds V transposed, so V(k, l) and V(M - k, l) lie in one row of it.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "core/vector_clones.h"
#include "cpu/cpu_dct_plan.h"
#include "cpu/cpu_parts.h"
#include "cpu/cpu_rounding.h"
#include "kernels/ls_stencils.h"

namespace {

// Re{ e^-ia [ e^-ib P + e^ib Q ] }.
inline float dct_of_pair(float pr, float pi, float qr, float qi, float ca, float sa, float cb, float sb) {
  const float zr = cb * (pr + qr) + sb * (pi - qi);
  const float zi = cb * (pi + qi) - sb * (pr - qr);
  return ca * zr + sa * zi;
}

// e^it (re - i im) into out, with ct = cos t and st = sin t.
inline void rotate_into(float* out, float re, float im, float ct, float st) {
  out[0] = ct * re + st * im;
  out[1] = st * re - ct * im;
}

// Entries k and k2 = M - k of row l of the transposed spectrum, with l > 0
// (kMirrorCol) or l = 0; ca, sa, cb, sb are cos and sin of pi k / 2M and
// pi k2 / 2M, ea and eb the row eigenvalues of k and k2, cl and sl cos and
// sin of pi l / 2N, lam_l and lam_l2 the column eigenvalues of l and N - l.
// kTwoRows: k2 != k; kMirrorRow: DCT row M - k exists (k > 0).
template <bool kTwoRows, bool kMirrorRow, bool kMirrorCol>
inline void solve_entry_pair(float* va, float* vb, float ca, float sa, float cb, float sb, float ea, float eb,
                             float cl, float sl, float lam_l, float lam_l2, float norm, bool origin) {
  const float ar = va[0], ai = va[1], br = vb[0], bi = vb[1];
  // norm over the four eigenvalues, by one division: norm / d1 = norm d2 d3 d4 / (d1 d2 d3 d4).
  // The caller keeps every d positive (at the origin and in column 0 it
  // passes stand-ins for the eigenvalues that are not used).
  const float d1 = ea + lam_l, d2 = ea + lam_l2, d3 = eb + lam_l, d4 = eb + lam_l2;
  const float p12 = d1 * d2, p34 = d3 * d4, scaled = norm / (p12 * p34);
  const float by_d1 = d2 * p34 * scaled, by_d2 = d1 * p34 * scaled, by_d3 = d4 * p12 * scaled,
              by_d4 = d3 * p12 * scaled;
  // C' of the (up to) four coefficients this pair of entries holds; cos and
  // sin of pi (N - l) / 2N are sin and cos of pi l / 2N.
  float kl = dct_of_pair(ar, ai, br, -bi, ca, sa, cl, sl) * by_d1;
  if (origin) kl = 0.0f;
  const float kl2 = kMirrorCol ? dct_of_pair(br, -bi, ar, ai, ca, sa, sl, cl) * by_d2 : 0.0f;
  float k2l = 0.0f, k2l2 = 0.0f;
  if (kTwoRows) {
    k2l = dct_of_pair(br, bi, ar, -ai, cb, sb, cl, sl) * by_d3;
    if (kMirrorCol) k2l2 = dct_of_pair(ar, -ai, br, bi, cb, sb, sl, cl) * by_d4;
  }
  // The DCT rows M - k of row k and M - k2 = k of row k2.
  const float mk_l = !kMirrorRow ? 0.0f : kTwoRows ? k2l : kl;
  const float mk_l2 = !kMirrorRow ? 0.0f : kTwoRows ? k2l2 : kl2;
  // e^i(a+b) for row k and for row k2.
  rotate_into(va, kl - mk_l2, kl2 + mk_l, ca * cl - sa * sl, sa * cl + ca * sl);
  if (kTwoRows) rotate_into(vb, k2l - kl2, k2l2 + kl, cb * cl - sb * sl, sb * cl + cb * sl);
}

// The pairs (k, M - k), k = 1 .. end - 1, of a row of the transposed
// spectrum: v holds entries k, mirror entries M - k, both in the order of k.
// None of the arrays overlap, which lets the loop vectorise.
template <bool kMirrorCol>
inline void solve_pairs(float* PHASE_RESTRICT v, float* PHASE_RESTRICT mirror, const float* PHASE_RESTRICT cos_k,
                        const float* PHASE_RESTRICT sin_k, const float* PHASE_RESTRICT mirror_cos,
                        const float* PHASE_RESTRICT mirror_sin, const float* PHASE_RESTRICT eigen,
                        const float* PHASE_RESTRICT mirror_eigen, int end, float cl, float sl, float lam_l,
                        float lam_l2, float norm) {
#pragma omp simd
  for (int k = 1; k < end; ++k)
    solve_entry_pair<true, true, kMirrorCol>(v + 2 * k, mirror + 2 * k, cos_k[k], sin_k[k], mirror_cos[k],
                                             mirror_sin[k], eigen[k], mirror_eigen[k], cl, sl, lam_l, lam_l2, norm,
                                             false);
}

// Row l of the transposed spectrum: entry 0 on its own (the DCT has no row
// M), the pairs (k, M - k) in a loop without branches, and entry M / 2 on its
// own when M is even. The mirror entries M - k are copied forwards into
// `mirror` first and back after, so that the loop reads both in order and
// vectorises. In column 0 (no column N) 1 stands in for the eigenvalue of
// column N - l, and at the origin for the origin's eigenvalue 0, whose
// coefficient is set to 0.
template <bool kMirrorCol>
PHASE_ALWAYS_INLINE void solve_spectrum_row_body(float* v, float* mirror, const backend_dct_plan& p,
                                                                   float cl, float sl, float lam_l, float lam_l2,
                                                                   float norm) {
  const int M = p.nrows;
  const float* cos_k = p.rows_axis.cos_k.data();
  const float* sin_k = p.rows_axis.sin_k.data();
  const float* eigen = p.row_eigenvalues.data();
  const float* mirror_cos = p.mirror_cos_k.data();
  const float* mirror_sin = p.mirror_sin_k.data();
  const float* mirror_eigen = p.mirror_row_eigenvalues.data();
  const bool origin = !kMirrorCol;  // entry 0 of column 0
  solve_entry_pair<false, false, kMirrorCol>(v, v, cos_k[0], sin_k[0], cos_k[0], sin_k[0], eigen[0], eigen[0], cl, sl,
                                             origin ? 1.0f : lam_l, lam_l2, norm, origin);
  const int pairs_end = (M + 1) / 2;  // k < M - k
  for (int k = 1; k < pairs_end; ++k) {
    mirror[2 * k] = v[2 * (M - k)];
    mirror[2 * k + 1] = v[2 * (M - k) + 1];
  }
  solve_pairs<kMirrorCol>(v, mirror, cos_k, sin_k, mirror_cos, mirror_sin, eigen, mirror_eigen, pairs_end, cl, sl, lam_l,
                          lam_l2, norm);
  for (int k = 1; k < pairs_end; ++k) {
    v[2 * (M - k)] = mirror[2 * k];
    v[2 * (M - k) + 1] = mirror[2 * k + 1];
  }
  if (M % 2 == 0 && M > 1) {
    const int k = M / 2;
    float* e = v + 2 * k;
    solve_entry_pair<false, true, kMirrorCol>(e, e, cos_k[k], sin_k[k], cos_k[k], sin_k[k], eigen[k], eigen[k], cl,
                                              sl, lam_l, lam_l2, norm, false);
  }
}

// The two cases as plain functions, which Clang can clone for targets where
// it cannot clone a template.
PHASE_VECTOR_CLONES void solve_origin_spectrum_row(float* v, float* mirror, const backend_dct_plan& p, float cl,
                                                   float sl, float lam_l, float lam_l2, float norm) {
  solve_spectrum_row_body<false>(v, mirror, p, cl, sl, lam_l, lam_l2, norm);
}
PHASE_VECTOR_CLONES void solve_mirrored_spectrum_row(float* v, float* mirror, const backend_dct_plan& p, float cl,
                                                     float sl, float lam_l, float lam_l2, float norm) {
  solve_spectrum_row_body<true>(v, mirror, p, cl, sl, lam_l, lam_l2, norm);
}

// Replaces rows l0 .. l0 + count - 1 of the transposed half spectrum of the
// right-hand side by those of the zero-mean Poisson solution, one row (one
// column l) at a time; mirror is a scratch row of nrows complex numbers.
void solve_spectrum_rows(const backend_dct_plan& p, int l0, int count, float* mirror) {
  const int M = p.nrows, N = p.ncols;
  const dct_fft_tables& c = p.cols_axis;
  const float* col_eigen = p.col_eigenvalues.data();
  const float norm = static_cast<float>(0.5 / (static_cast<double>(M) * N));
  for (int l = l0; l < l0 + count; ++l) {
    float* v = p.spectrum_row(l)[0];
    if (l == 0)
      solve_origin_spectrum_row(v, mirror, p, c.cos_k[0], c.sin_k[0], col_eigen[0], 1.0f, norm);
    else
      solve_mirrored_spectrum_row(v, mirror, p, c.cos_k[l], c.sin_k[l], col_eigen[l], col_eigen[N - l], norm);
  }
}

// The Poisson solve between the row passes: the column transforms and the
// spectrum sweep a block of columns at a time; scratch holds a mirror row
// for each of the plan's threads.
void solve_between_row_passes(const backend_dct_plan& p, std::vector<float>& scratch) {
  column_blocks(p, [&](int l0, int count, int thread) {
    solve_spectrum_rows(p, l0, count, scratch.data() + static_cast<size_t>(2 * thread) * p.nrows);
  });
}

// Rows of scratch floats of length n, `rows` for each thread of the plan.
engine_status thread_scratch(const backend_dct_plan& p, std::vector<float>* scratch, int rows, int n) {
  const size_t count = static_cast<size_t>(rows) * p.threads * n;
  try {
    scratch->resize(count);
  } catch (const std::bad_alloc&) {
    return cpu_out_of_memory("scratch rows", sizeof(float) * count, __FILE__, __LINE__);
  }
  return {};
}

// wrap(below - row) across a row into down.
template <bool kInstruction>
PHASE_ALWAYS_INLINE void wrapped_down_row_with(const float* row, const float* below, int N, float* down) {
  for (int x = 0; x < N; ++x) down[x] = wrapped_angle<kInstruction>(below[x] - row[x]);
}
PHASE_ROUNDING_BUILDS(wrapped_down_row, (const float* row, const float* below, int N, float* down),
                      (row, below, N, down))

// D^T wrap(D psi) of row y into b, given up = wrap(row - above) (zeros on
// the first row); down gets wrap(below - row), the next row's up (zeros on
// the last row). Each wrapped difference is computed once.
template <bool kInstruction>
PHASE_ALWAYS_INLINE void wrapped_divergence_row_with(const float* psi, int y, int M, int N, const float* up,
                                                     float* down, float* b, float* across) {
  const float* row = psi + static_cast<size_t>(y) * N;
  for (int x = 0; x + 1 < N; ++x) across[x] = wrapped_angle<kInstruction>(row[x + 1] - row[x]);
  if (y + 1 < M)
    wrapped_down_row_with<kInstruction>(row, row + N, N, down);
  else
    std::fill(down, down + N, 0.0f);
  b[0] = (N > 1 ? -across[0] : 0.0f) + up[0] - down[0];
  for (int x = 1; x + 1 < N; ++x) b[x] = across[x - 1] - across[x] + up[x] - down[x];
  if (N > 1) b[N - 1] = across[N - 2] + up[N - 1] - down[N - 1];
}
PHASE_ROUNDING_BUILDS(wrapped_divergence_row,
                      (const float* psi, int y, int M, int N, const float* up, float* down, float* b, float* across),
                      (psi, y, M, N, up, down, b, across))

// Row m of the reordered image holds image row makhoul_source(m, M); this is
// the other way round.
inline int reordered_row_of(int y, int M) { return y % 2 == 0 ? y / 2 : M - 1 - y / 2; }

// The reordered wrapped divergence of psi into the plan's real rows, the
// image's rows in order, so that each vertical difference serves both its
// rows; scratch holds four rows for each of the plan's threads.
void gather_wrapped_divergence(const backend_dct_plan& p, const float* psi, std::vector<float>& scratch) {
  const int M = p.nrows, N = p.ncols;
#pragma omp parallel num_threads(p.threads)
  {
    float* b = scratch.data() + static_cast<size_t>(4 * omp_get_thread_num()) * N;
    float* across = b + N;
    float* up = across + N;
    float* down = up + N;
    int next = -1;  // the row whose up is in `up`
#pragma omp for schedule(static)
    for (int y = 0; y < M; ++y) {
      if (y != next) {  // the first row of this thread's block
        if (y == 0)
          std::fill(up, up + N, 0.0f);
        else
          wrapped_down_row(psi + static_cast<size_t>(y - 1) * N, psi + static_cast<size_t>(y) * N, N, up);
      }
      wrapped_divergence_row(psi, y, M, N, up, down, b, across);
      reorder_row(b, p.real_row(reordered_row_of(y, M)), N);
      std::swap(up, down);
      next = y + 1;
    }
  }
}

// Sums of sin and cos of wrap(wrapped - fit) over a row, in eight lanes that
// the compiler keeps in vector registers.
template <bool kInstruction>
PHASE_ALWAYS_INLINE void add_offsets_of_row_with(const float* wrapped, const float* fit, int N, double* sin_sum,
                                                 double* cos_sum) {
  const int lanes = 8;
  float s_lane[lanes] = {}, c_lane[lanes] = {};
  int x = 0;
  for (; x + lanes <= N; x += lanes)
    for (int j = 0; j < lanes; ++j) {
      float s, c;
      sin_cos_of_angle(wrapped_angle<kInstruction>(wrapped[x + j] - fit[x + j]), &s, &c);
      s_lane[j] += s;
      c_lane[j] += c;
    }
  for (; x < N; ++x) {
    float s, c;
    sin_cos_of_angle(wrapped_angle<kInstruction>(wrapped[x] - fit[x]), &s, &c);
    s_lane[0] += s;
    c_lane[0] += c;
  }
  for (int j = 0; j < lanes; ++j) *sin_sum += s_lane[j], *cos_sum += c_lane[j];
}
PHASE_ROUNDING_BUILDS(add_offsets_of_row,
                      (const float* wrapped, const float* fit, int N, double* sin_sum, double* cos_sum),
                      (wrapped, fit, N, sin_sum, cos_sum))

// Restores the fit from the plan's real rows into out, a row at a time, and
// returns the circular mean of wrap(psi - fit), its sums taken over each
// row while it is in cache, psi and the fit both in pixel order.
float restore_fit_with_mean_offset(const backend_dct_plan& p, const float* psi, float* out) {
  const int M = p.nrows, N = p.ncols;
  double sin_sum = 0.0, cos_sum = 0.0;
#pragma omp parallel for schedule(static) num_threads(p.threads) reduction(+ : sin_sum, cos_sum)
  for (int m = 0; m < M; ++m) {
    const size_t row = static_cast<size_t>(makhoul_source(m, M)) * N;
    restore_row(p.real_row(m), out + row, N);
    add_offsets_of_row(psi + row, out + row, N, &sin_sum, &cos_sum);
  }
  if (!(std::fabs(sin_sum) + std::fabs(cos_sum) > 0.0)) return 0.0f;
  return static_cast<float>(std::atan2(sin_sum, cos_sum));
}

// out = psi plus the whole turns of 2 pi nearest to (out + offset - psi), a row at a time.
template <bool kInstruction>
PHASE_ALWAYS_INLINE void snap_row_with(const float* psi, float* out, int N, float offset) {
  for (int x = 0; x < N; ++x) out[x] = snapped_to_fit<kInstruction>(psi[x], out[x] + offset);
}
PHASE_ROUNDING_BUILDS(snap_row, (const float* psi, float* out, int N, float offset), (psi, out, N, offset))

// Snaps psi onto the fit in out, shifted by offset.
void snap_onto_fit(const backend_dct_plan& p, const float* psi, float* out, float offset) {
  const int M = p.nrows, N = p.ncols;
#pragma omp parallel for schedule(static) num_threads(p.threads)
  for (int m = 0; m < M; ++m) {
    const size_t row = static_cast<size_t>(m) * N;
    snap_row(psi + row, out + row, N, offset);
  }
}

// scatter_reordered into out, and the dot product of rhs and out, a row at a
// time while it is in cache.
float scatter_with_dot(const backend_dct_plan& p, const float* rhs, float* out) {
  const int M = p.nrows, N = p.ncols;
  double sum = 0.0;
#pragma omp parallel for schedule(static) num_threads(p.threads) reduction(+ : sum)
  for (int m = 0; m < M; ++m) {
    const size_t row = static_cast<size_t>(makhoul_source(m, M)) * N;
    restore_row(p.real_row(m), out + row, N);
    sum += row_dot(rhs + row, out + row, N);
  }
  return static_cast<float>(sum);
}

}  // namespace

engine_status cpu_poisson_solve(backend_dct_plan* plan, const float* rhs, float* out, float* rhs_dot_out) {
  std::vector<float> scratch;
  PHASE_TRY(thread_scratch(*plan, &scratch, 2, plan->nrows));
  gather_reordered(*plan, rhs);
  fftwf_execute(plan->rows_r2c);
  solve_between_row_passes(*plan, scratch);
  fftwf_execute(plan->rows_c2r);
  if (rhs_dot_out)
    *rhs_dot_out = scatter_with_dot(*plan, rhs, out);
  else
    scatter_reordered(*plan, out);
  return {};
}

engine_status cpu_ls_unwrap(backend_dct_plan* plan, const float* psi, float* out) {
  std::vector<float> scratch;
  PHASE_TRY(thread_scratch(*plan, &scratch, 4, std::max(plan->nrows, plan->ncols)));
  gather_wrapped_divergence(*plan, psi, scratch);
  fftwf_execute(plan->rows_r2c);
  solve_between_row_passes(*plan, scratch);
  fftwf_execute(plan->rows_c2r);
  snap_onto_fit(*plan, psi, out, restore_fit_with_mean_offset(*plan, psi, out));
  return {};
}
