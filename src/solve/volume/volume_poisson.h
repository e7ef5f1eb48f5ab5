#pragma once
// The Poisson solve of a volume: phi with laplacian(phi) = rho, mirrored at
// the edges of an axis (cosine transforms) or periodic across them where the
// axis wraps (Fourier transforms), phi's mean 0.
#include <memory>
#include <vector>

#include "core/status.h"
#include "solve/volume/volume_shape.h"

class volume_poisson {
 public:
  // Plans the transforms for the shape, to run on up to `threads` threads;
  // a failure to plan comes back from solve.
  volume_poisson(const volume_shape& shape, int threads);
  ~volume_poisson();
  volume_poisson(const volume_poisson&) = delete;
  volume_poisson& operator=(const volume_poisson&) = delete;

  // rho in, phi out (the same array may be both), shape.voxels() long.
  engine_status solve(const double* rho, double* phi);

 private:
  struct plans;
  std::unique_ptr<plans> plans_;
  std::vector<double> eigenvalues_;  // of the laplacian, per transform coefficient
  double scale_ = 1.0;               // of the forward and inverse transforms together
};
