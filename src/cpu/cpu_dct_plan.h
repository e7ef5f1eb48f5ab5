#pragma once
// The CPU back end's fast DCT plan: FFTW's real FFTs of one shape as a pass
// of row transforms and a pass of column transforms, their buffers, and the
// per-axis tables of the reorder, twiddle and Poisson steps. Shared by the
// plain transforms (cpu_dct_fftw.cpp) and the fused Poisson solves
// (cpu_poisson_fftw.cpp).
//
// The row pass turns the reordered image's rows into their half spectra in
// `rows`. On maps of up to kRowsInPlaceFrom pixels it reads them from
// `transposed`, free until the column pass, rows of ncols floats, where out
// of place was faster; on larger maps, where in place was a little faster,
// the real rows lie in `rows` itself, padded to 2 * half floats. The column
// pass reads the columns of that (a stride of half) and writes them as the
// rows of `transposed`, contiguous, and back: V(k, l), the 2-D half spectrum,
// is transposed[l * nrows + k]. Written so, the column transforms of a large
// map take less than half the time of FFTW's column pass in place, and the
// steps between the transforms walk rows.
#include <fftw3.h>
#include <omp.h>

#include <cstddef>
#include <vector>

#include "core/vector_clones.h"
#include "cpu/cpu_threads.h"
#include "kernels/dct_fft_steps.h"

const size_t kRowsInPlaceFrom = size_t{1} << 21;

struct backend_dct_plan {
  int nrows = 0, ncols = 0;
  int half = 0;                         // ncols / 2 + 1
  int threads = 1;                      // the threads of its transforms and sweeps
  fftwf_complex* rows = nullptr;        // nrows x half
  fftwf_complex* transposed = nullptr;  // half x nrows
  fftwf_plan rows_r2c = nullptr, rows_c2r = nullptr;
  fftwf_plan cols_forward = nullptr, cols_backward = nullptr;
  // The column transforms of a block of block_cols columns (the last block
  // may be narrower: last_block_cols, its own plans), single-threaded, for
  // the solves that work on the spectrum a block at a time while it is in
  // cache (column_blocks). Blocks start at multiples of block_cols, a
  // multiple of 4 unless one block holds every column, so that every block's
  // arrays have the alignment of the first one, as FFTW's new-array
  // execution requires.
  int block_cols = 0, last_block_cols = 0;
  fftwf_plan block_forward = nullptr, block_backward = nullptr;
  fftwf_plan last_block_forward = nullptr, last_block_backward = nullptr;
  dct_fft_tables rows_axis, cols_axis;  // tables of length nrows and ncols
  // Eigenvalues of the unit-weight Neumann Laplacian along each axis:
  // 2 - 2 cos(pi k / n).
  std::vector<float> row_eigenvalues, col_eigenvalues;
  // The row tables read backwards: entry k holds entry nrows - k (k > 0), so
  // that the spectrum sweep reads the mirror rows in the order it walks.
  std::vector<float> mirror_cos_k, mirror_sin_k, mirror_row_eigenvalues;

  float* real = nullptr;  // the real rows: in `rows` or in `transposed`
  size_t real_stride = 0;  // floats from one real row to the next

  // Row m of the real image the row pass transforms.
  float* real_row(int m) const { return real + static_cast<size_t>(m) * real_stride; }
  // Row l of the transposed spectrum: V(0 .. nrows - 1, l).
  fftwf_complex* spectrum_row(int l) const { return transposed + static_cast<size_t>(l) * nrows; }
};

// The unnormalised 2-D real FFT of the real rows into the transposed
// spectrum, and its inverse (nrows * ncols times the image back).
inline void forward_fft(const backend_dct_plan& p) {
  fftwf_execute(p.rows_r2c);
  fftwf_execute(p.cols_forward);
}

inline void inverse_fft(const backend_dct_plan& p) {
  fftwf_execute(p.cols_backward);
  fftwf_execute(p.rows_c2r);
}

// The column transforms a block at a time: for each block of columns
// [l0, l0 + count), its forward column transforms into rows l0 .. l0 +
// count - 1 of the transposed spectrum, work(l0, count, thread) on those
// rows, and the inverse column transforms back into the row spectra. Between
// the row passes this does what cols_forward, a sweep of the whole spectrum
// and cols_backward do, with the block in cache throughout.
template <class Work>
void column_blocks(const backend_dct_plan& p, Work work) {
  const int blocks = (p.half + p.block_cols - 1) / p.block_cols;
#pragma omp parallel for schedule(static) num_threads(p.threads)
  for (int b = 0; b < blocks; ++b) {
    const int l0 = b * p.block_cols;
    const bool last = b == blocks - 1 && p.last_block_cols != p.block_cols;
    fftwf_complex* columns = p.rows + l0;
    fftwf_complex* spectrum = p.spectrum_row(l0);
    fftwf_execute_dft(last ? p.last_block_forward : p.block_forward, columns, spectrum);
    work(l0, last ? p.last_block_cols : p.block_cols, omp_get_thread_num());
    fftwf_execute_dft(last ? p.last_block_backward : p.block_backward, spectrum, columns);
  }
}

// Column n of a reordered row holds column makhoul_source(n) of the image:
// the even columns forward in its first half, the odd ones backward after.
// restore_row puts them back. x and v do not overlap (cpu_dct_fftw.cpp).
PHASE_VECTOR_CLONES void reorder_row(const float* PHASE_RESTRICT x, float* PHASE_RESTRICT v, int N);
PHASE_VECTOR_CLONES void restore_row(const float* PHASE_RESTRICT v, float* PHASE_RESTRICT x, int N);

// The real rows = X reordered along both axes, and X = the real rows put
// back in pixel order (cpu_dct_fftw.cpp).
void gather_reordered(const backend_dct_plan& p, const float* X);
void scatter_reordered(const backend_dct_plan& p, float* X);
