#include "solve/volume/volume_poisson.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/phase_math.h"

namespace {

// FFTW's planner is not thread-safe; the transforms themselves are.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

struct volume_poisson::plans {
  std::vector<double> work;
  fftw_plan forward = nullptr, inverse = nullptr;
  ~plans() {
    const std::lock_guard<std::mutex> hold(planner_lock());
    if (forward) fftw_destroy_plan(forward);
    if (inverse) fftw_destroy_plan(inverse);
  }
};

volume_poisson::volume_poisson(const volume_shape& shape, int threads) : plans_(new plans) {
  const size_t n = shape.voxels();
  plans_->work.resize(n);
  // The axes of more than one sample, slowest first.
  int sizes[3];
  fftw_r2r_kind forward_kinds[3], inverse_kinds[3];
  int rank = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const int extent = shape.extent(axis);
    if (extent < 2) continue;
    const bool periodic = shape.wraps_axis(axis);
    sizes[rank] = extent;
    forward_kinds[rank] = periodic ? FFTW_R2HC : FFTW_REDFT10;
    inverse_kinds[rank] = periodic ? FFTW_HC2R : FFTW_REDFT01;
    scale_ *= periodic ? extent : 2.0 * extent;
    ++rank;
  }
  // The laplacian's eigenvalue at each coefficient: the sum over the axes of
  // 2 cos(pi k / n) - 2 (cosine) or 2 cos(2 pi f / n) - 2, f the frequency
  // at half-complex position k (Fourier).
  eigenvalues_.assign(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
      const int extent = shape.extent(axis), k = coordinate(shape, i, axis);
      if (extent < 2) continue;
      if (shape.wraps_axis(axis)) {
        const int f = k <= extent / 2 ? k : extent - k;
        sum += 2.0 * std::cos(kTwoPiDouble * f / extent) - 2.0;
      } else {
        sum += 2.0 * std::cos(kPiDouble * k / extent) - 2.0;
      }
    }
    eigenvalues_[i] = sum;
  }
  if (rank == 0) return;
  const std::lock_guard<std::mutex> hold(planner_lock());
  // FFTW's threads, once for the process: a 512 x 512 transform takes about
  // 1 ms on 8 threads and 5 ms on one.
  static const bool threaded = fftw_init_threads() != 0;
  if (threaded) fftw_plan_with_nthreads(n >= (1u << 16) ? std::max(1, threads) : 1);
  double* w = plans_->work.data();
  plans_->forward = fftw_plan_r2r(rank, sizes, w, w, forward_kinds, FFTW_ESTIMATE);
  plans_->inverse = fftw_plan_r2r(rank, sizes, w, w, inverse_kinds, FFTW_ESTIMATE);
  if (threaded) fftw_plan_with_nthreads(1);
}

volume_poisson::~volume_poisson() = default;

engine_status volume_poisson::solve(const double* rho, double* phi) {
  const size_t n = eigenvalues_.size();
  if (n < 2) {
    for (size_t i = 0; i < n; ++i) phi[i] = 0.0;
    return {};
  }
  if (!plans_->forward || !plans_->inverse)
    return PHASE_FAILURE(failure_kind::out_of_memory, "FFTW could not plan the volume's transforms");
  double* w = plans_->work.data();
  for (size_t i = 0; i < n; ++i) w[i] = rho[i];
  fftw_execute(plans_->forward);
  w[0] = 0.0;  // the mean, which the laplacian does not see
  for (size_t i = 1; i < n; ++i) w[i] /= eigenvalues_[i] * scale_;
  fftw_execute(plans_->inverse);
  for (size_t i = 0; i < n; ++i) phi[i] = w[i];
  return {};
}
