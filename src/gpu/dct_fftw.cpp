// Fast orthonormal 2-D DCT on the CPU with FFTW's single-precision real
// transforms: REDFT10 is the unnormalised DCT-II, REDFT01 the unnormalised
// DCT-III. Scaling each coefficient (k, l) by h(k) h(l), h(k) = s_k / 2 with
// s_0 = sqrt(1/n) and s_k = sqrt(2/n), makes them orthonormal. The scaling
// pass also moves the data between the scratch buffer and the output, so
// both plans are out of place and the input is never changed.
#include <fftw3.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "gpu/device.h"

namespace PHASE_BACKEND {

namespace {

// Planning budget per plan, in seconds.
const double kPlanningSeconds = 0.3;

struct fftw_dct_plan {
  int nrows = 0, ncols = 0;
  fftwf_plan forward = nullptr;  // REDFT10 x REDFT10
  fftwf_plan inverse = nullptr;  // REDFT01 x REDFT01
  std::vector<float> row_scale, col_scale;  // h(k) per axis; inverse uses 2 h(0) at k = 0
};

std::vector<float> axis_scale(int n) {
  std::vector<float> h(n);
  for (int k = 0; k < n; ++k) h[k] = static_cast<float>(0.5 * std::sqrt((k == 0 ? 1.0 : 2.0) / n));
  return h;
}

// Y[k][l] = X[k][l] * rows[k] * cols[l], scaling coefficient 0 of each axis by `first`.
void scale_into(const fftw_dct_plan& p, const float* X, float* Y, float first) {
  const int nrows = p.nrows, ncols = p.ncols;
#pragma omp parallel for schedule(static)
  for (int k = 0; k < nrows; ++k) {
    const float rk = p.row_scale[k] * (k == 0 ? first : 1.0f);
    const float* x = X + static_cast<size_t>(k) * ncols;
    float* y = Y + static_cast<size_t>(k) * ncols;
    y[0] = x[0] * (rk * p.col_scale[0] * first);
    for (int l = 1; l < ncols; ++l) y[l] = x[l] * (rk * p.col_scale[l]);
  }
}

bool threads_ready() {
  static const bool ready = fftwf_init_threads() != 0;
  return ready;
}

}  // namespace

device_status dct_plan_create(dct_plan* plan, int nrows, int ncols) {
  *plan = nullptr;
  auto* p = new fftw_dct_plan;
  p->nrows = nrows;
  p->ncols = ncols;
  p->row_scale = axis_scale(nrows);
  p->col_scale = axis_scale(ncols);
  const size_t n = static_cast<size_t>(nrows) * ncols;
  float* in = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
  float* out = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
  if (in && out) {
    if (threads_ready()) fftwf_plan_with_nthreads(omp_get_max_threads());
    // FFTW_MEASURE times candidate plans (about 1.5x faster transforms than
    // FFTW_ESTIMATE at 480 x 640 here); the time limit keeps the planning of
    // very large shapes to a few seconds.
    fftwf_set_timelimit(kPlanningSeconds);
    p->forward = fftwf_plan_r2r_2d(nrows, ncols, in, out, FFTW_REDFT10, FFTW_REDFT10, FFTW_MEASURE);
    p->inverse = fftwf_plan_r2r_2d(nrows, ncols, in, out, FFTW_REDFT01, FFTW_REDFT01, FFTW_MEASURE);
  }
  fftwf_free(in);
  fftwf_free(out);
  if (!p->forward || !p->inverse) {
    dct_plan_destroy(p);
    return 2;  // out of memory, as device_malloc reports it
  }
  *plan = p;
  return 0;
}

void dct_plan_destroy(dct_plan plan) {
  auto* p = static_cast<fftw_dct_plan*>(plan);
  if (!p) return;
  if (p->forward) fftwf_destroy_plan(p->forward);
  if (p->inverse) fftwf_destroy_plan(p->inverse);
  delete p;
}

void dct2d_forward(dct_plan plan, const float* X, float* T, float* Y) {
  const auto& p = *static_cast<fftw_dct_plan*>(plan);
  fftwf_execute_r2r(p.forward, const_cast<float*>(X), T);  // r2r plans preserve their input
  scale_into(p, T, Y, 1.0f);
}

void dct2d_inverse(dct_plan plan, const float* X, float* T, float* Y) {
  const auto& p = *static_cast<fftw_dct_plan*>(plan);
  scale_into(p, X, T, 2.0f);
  fftwf_execute_r2r(p.inverse, T, Y);
}

const char* device_fft_name() { return "FFTW"; }

}  // namespace PHASE_BACKEND
