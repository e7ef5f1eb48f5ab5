// Fast orthonormal 2-D DCT on the GPU: along each axis a batched real FFT of
// cuFFT, wrapped in the reorder and twiddle steps of kernel/dct_fft_steps.h.
// Each axis pass writes its output transposed, so that both passes run over
// contiguous rows and two passes bring the image back to its own layout.
#include <cuda_runtime.h>
#include <cufft.h>

#include <algorithm>
#include <new>

#include "cuda/cuda_check.h"
#include "cuda/cuda_parts.h"
#include "kernels/dct_fft_steps.h"

namespace {

// Device copies of one axis' tables.
struct axis_tables {
  float* cos_k = nullptr;
  float* sin_k = nullptr;
  float* scale = nullptr;
  float* inverse_scale = nullptr;
};

}  // namespace

struct backend_dct_plan {
  int nrows = 0, ncols = 0;
  cufftHandle r2c_rows = 0, r2c_cols = 0, c2r_rows = 0, c2r_cols = 0;
  bool have_r2c_rows = false, have_r2c_cols = false, have_c2r_rows = false, have_c2r_cols = false;
  float* real = nullptr;              // nrows x ncols
  cufftComplex* spectrum = nullptr;   // the larger of both axes' half spectra
  axis_tables rows_axis, cols_axis;   // tables of length ncols and nrows
};

namespace {

const int kThreads = 256;

int blocks_for(long long n) { return static_cast<int>(std::min<long long>((n + kThreads - 1) / kThreads, 65535)); }

__global__ void reorder_rows(const float* x, float* v, int n, int batch) {
  const long long total = static_cast<long long>(n) * batch;
  for (long long i = blockIdx.x * static_cast<long long>(blockDim.x) + threadIdx.x; i < total;
       i += static_cast<long long>(gridDim.x) * blockDim.x) {
    const long long b = i / n;
    const int m = static_cast<int>(i % n);
    v[i] = x[b * n + makhoul_source(m, n)];
  }
}

__global__ void spectrum_to_dct2_transposed(const cufftComplex* V, float* out, int n, int batch,
                                            axis_tables t) {
  const long long total = static_cast<long long>(n) * batch;
  const int half = n / 2 + 1;
  for (long long i = blockIdx.x * static_cast<long long>(blockDim.x) + threadIdx.x; i < total;
       i += static_cast<long long>(gridDim.x) * blockDim.x) {
    const long long b = i / n;
    const int k = static_cast<int>(i % n);
    float re, im;
    if (k < half) {
      re = V[b * half + k].x;
      im = V[b * half + k].y;
    } else {  // the conjugate-symmetric half the real FFT does not store
      re = V[b * half + (n - k)].x;
      im = -V[b * half + (n - k)].y;
    }
    out[static_cast<long long>(k) * batch + b] = dct2_from_spectrum(re, im, t.cos_k[k], t.sin_k[k], t.scale[k]);
  }
}

__global__ void dct3_to_spectrum_rows(const float* y, cufftComplex* V, int n, int batch, axis_tables t) {
  const int half = n / 2 + 1;
  const long long total = static_cast<long long>(half) * batch;
  for (long long i = blockIdx.x * static_cast<long long>(blockDim.x) + threadIdx.x; i < total;
       i += static_cast<long long>(gridDim.x) * blockDim.x) {
    const long long b = i / half;
    const int k = static_cast<int>(i % half);
    const float y_k = y[b * n + k];
    const float y_nk = k == 0 ? 0.0f : y[b * n + (n - k)];
    const float inv_nk = k == 0 ? 0.0f : t.inverse_scale[n - k];
    float re, im;
    dct3_to_spectrum(y_k, y_nk, t.cos_k[k], t.sin_k[k], t.inverse_scale[k], inv_nk, &re, &im);
    V[i].x = re;
    V[i].y = im;
  }
}

__global__ void unshuffle_rows_transposed(const float* v, float* out, int n, int batch) {
  const long long total = static_cast<long long>(n) * batch;
  for (long long i = blockIdx.x * static_cast<long long>(blockDim.x) + threadIdx.x; i < total;
       i += static_cast<long long>(gridDim.x) * blockDim.x) {
    const long long b = i / n;
    const int m = static_cast<int>(i % n);
    out[static_cast<long long>(makhoul_source(m, n)) * batch + b] = v[i];
  }
}

engine_status upload_tables(int n, axis_tables* t) {
  const dct_fft_tables h = make_dct_fft_tables(n);
  const size_t bytes = sizeof(float) * n;
  float** targets[] = {&t->cos_k, &t->sin_k, &t->scale, &t->inverse_scale};
  const std::vector<float>* sources[] = {&h.cos_k, &h.sin_k, &h.scale, &h.inverse_scale};
  for (int i = 0; i < 4; ++i) {
    CUDA_TRY(cudaMalloc(reinterpret_cast<void**>(targets[i]), bytes));
    CUDA_TRY(cudaMemcpy(*targets[i], sources[i]->data(), bytes, cudaMemcpyHostToDevice));
  }
  return {};
}

void free_tables(axis_tables* t) {
  cudaFree(t->cos_k);
  cudaFree(t->sin_k);
  cudaFree(t->scale);
  cudaFree(t->inverse_scale);
}

engine_status make_fft(cufftHandle* plan, bool* made, int n, int batch, cufftType type) {
  int length = n;
  CUFFT_TRY(cufftPlanMany(plan, 1, &length, nullptr, 1, 0, nullptr, 1, 0, type, batch));
  *made = true;
  return {};
}

engine_status make_plan(backend_dct_plan* p) {
  const int nrows = p->nrows, ncols = p->ncols;
  const size_t image = static_cast<size_t>(nrows) * ncols;
  const size_t spectrum =
      std::max(static_cast<size_t>(nrows) * (ncols / 2 + 1), static_cast<size_t>(ncols) * (nrows / 2 + 1));
  CUDA_TRY(cudaMalloc(reinterpret_cast<void**>(&p->real), sizeof(float) * image));
  CUDA_TRY(cudaMalloc(reinterpret_cast<void**>(&p->spectrum), sizeof(cufftComplex) * spectrum));
  PHASE_TRY(upload_tables(ncols, &p->rows_axis));
  PHASE_TRY(upload_tables(nrows, &p->cols_axis));
  PHASE_TRY(make_fft(&p->r2c_rows, &p->have_r2c_rows, ncols, nrows, CUFFT_R2C));
  PHASE_TRY(make_fft(&p->r2c_cols, &p->have_r2c_cols, nrows, ncols, CUFFT_R2C));
  PHASE_TRY(make_fft(&p->c2r_rows, &p->have_c2r_rows, ncols, nrows, CUFFT_C2R));
  return make_fft(&p->c2r_cols, &p->have_c2r_cols, nrows, ncols, CUFFT_C2R);
}

}  // namespace

engine_status cuda_dct_plan_create(backend_dct_plan** plan, int nrows, int ncols) {
  *plan = nullptr;
  auto* p = new (std::nothrow) backend_dct_plan;
  if (!p) return PHASE_FAILURE(failure_kind::out_of_memory, "host allocation for a DCT plan failed");
  p->nrows = nrows;
  p->ncols = ncols;
  const engine_status s = make_plan(p);
  if (!s.ok()) {
    cuda_dct_plan_destroy(p);
    return s;
  }
  *plan = p;
  return {};
}

void cuda_dct_plan_destroy(backend_dct_plan* p) {
  if (!p) return;
  if (p->have_r2c_rows) cufftDestroy(p->r2c_rows);
  if (p->have_r2c_cols) cufftDestroy(p->r2c_cols);
  if (p->have_c2r_rows) cufftDestroy(p->c2r_rows);
  if (p->have_c2r_cols) cufftDestroy(p->c2r_cols);
  free_tables(&p->rows_axis);
  free_tables(&p->cols_axis);
  cudaFree(p->real);
  cudaFree(p->spectrum);
  delete p;
}

engine_status cuda_dct_forward(backend_dct_plan* plan, const float* X, float* T, float* Y) {
  const backend_dct_plan& p = *plan;
  const long long image = static_cast<long long>(p.nrows) * p.ncols;
  // Along the rows (length ncols), into T as ncols x nrows.
  reorder_rows<<<blocks_for(image), kThreads>>>(X, T, p.ncols, p.nrows);
  CUDA_LAUNCH_TRY("reorder_rows");
  CUFFT_TRY(cufftExecR2C(p.r2c_rows, T, p.spectrum));
  spectrum_to_dct2_transposed<<<blocks_for(image), kThreads>>>(p.spectrum, T, p.ncols, p.nrows, p.rows_axis);
  CUDA_LAUNCH_TRY("spectrum_to_dct2_transposed");
  // Along the columns (rows of T, length nrows), into Y as nrows x ncols.
  reorder_rows<<<blocks_for(image), kThreads>>>(T, p.real, p.nrows, p.ncols);
  CUDA_LAUNCH_TRY("reorder_rows");
  CUFFT_TRY(cufftExecR2C(p.r2c_cols, p.real, p.spectrum));
  spectrum_to_dct2_transposed<<<blocks_for(image), kThreads>>>(p.spectrum, Y, p.nrows, p.ncols, p.cols_axis);
  CUDA_LAUNCH_TRY("spectrum_to_dct2_transposed");
  return {};
}

engine_status cuda_dct_inverse(backend_dct_plan* plan, const float* X, float* T, float* Y) {
  const backend_dct_plan& p = *plan;
  const long long image = static_cast<long long>(p.nrows) * p.ncols;
  dct3_to_spectrum_rows<<<blocks_for(static_cast<long long>(p.nrows) * (p.ncols / 2 + 1)), kThreads>>>(
      X, p.spectrum, p.ncols, p.nrows, p.rows_axis);
  CUDA_LAUNCH_TRY("dct3_to_spectrum_rows");
  CUFFT_TRY(cufftExecC2R(p.c2r_rows, p.spectrum, p.real));
  unshuffle_rows_transposed<<<blocks_for(image), kThreads>>>(p.real, T, p.ncols, p.nrows);
  CUDA_LAUNCH_TRY("unshuffle_rows_transposed");
  dct3_to_spectrum_rows<<<blocks_for(static_cast<long long>(p.ncols) * (p.nrows / 2 + 1)), kThreads>>>(
      T, p.spectrum, p.nrows, p.ncols, p.cols_axis);
  CUDA_LAUNCH_TRY("dct3_to_spectrum_rows");
  CUFFT_TRY(cufftExecC2R(p.c2r_cols, p.spectrum, p.real));
  unshuffle_rows_transposed<<<blocks_for(image), kThreads>>>(p.real, Y, p.nrows, p.ncols);
  CUDA_LAUNCH_TRY("unshuffle_rows_transposed");
  return {};
}
