#include "solve/volume/volume_least_squares.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "core/cancellation.h"
#include "core/phase_math.h"
#include "solve/volume/volume_poisson.h"

namespace {

const int kMostIterations = 300;
const double kRelativeResidual = 1e-6;

// The edges of a volume, each from voxel i to the next along an axis, with
// its wrapped difference and weight (0 where it does not exist or touches an
// invalid voxel).
struct volume_edges {
  std::vector<double> difference[3], weight[3];
  std::vector<size_t> next[3];  // the voxel the edge leads to
};

// visit(i, axis, j) for each edge of the volume, i to the next voxel j along
// the axis (across its edge where it wraps).
template <class Visit>
void each_edge(const volume_shape& v, Visit&& visit) {
  for (int z = 0; z < v.depth; ++z)
    for (int y = 0; y < v.rows; ++y)
      for (int x = 0; x < v.cols; ++x) {
        const size_t i = (static_cast<size_t>(z) * v.rows + y) * v.cols + x;
        const int at[3] = {z, y, x};
        for (int axis = 0; axis < 3; ++axis) {
          size_t j = 0;
          if (next_along(v, i, axis, at[axis], &j) && j != i) visit(i, axis, j);
        }
      }
}

volume_edges edges_of(const float* psi, const unsigned char* valid, const float* weights, const volume_shape& v) {
  const size_t n = v.voxels();
  volume_edges e;
  for (int axis = 0; axis < 3; ++axis) {
    e.difference[axis].assign(n, 0.0);
    e.weight[axis].assign(n, 0.0);
    e.next[axis].assign(n, 0);
  }
  each_edge(v, [&](size_t i, int axis, size_t j) {
    e.next[axis][i] = j;
    if (valid && (!valid[i] || !valid[j])) return;
    e.difference[axis][i] = wrap_to_pi(psi[j] - psi[i]);
    e.weight[axis][i] = weights ? std::min(weights[i], weights[j]) : 1.0;
  });
  return e;
}

// (A phi)_i = sum over the edges at i of w (phi_i - phi_other).
void apply(const volume_edges& e, const volume_shape& v, const std::vector<double>& phi, std::vector<double>* out) {
  const size_t n = v.voxels();
  std::fill(out->begin(), out->end(), 0.0);
  for (int axis = 0; axis < 3; ++axis)
    for (size_t i = 0; i < n; ++i) {
      const double w = e.weight[axis][i];
      if (w == 0.0) continue;
      const size_t j = e.next[axis][i];
      const double flow = w * (phi[i] - phi[j]);
      (*out)[i] += flow;
      (*out)[j] -= flow;
    }
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Each 6-connected region of valid voxels, numbered from 1 (0: invalid).
std::vector<uint32_t> regions_of(const unsigned char* valid, const volume_shape& v, uint32_t* count) {
  const size_t n = v.voxels();
  std::vector<uint32_t> region(n, 0);
  std::vector<size_t> queue;
  *count = 0;
  for (size_t start = 0; start < n; ++start) {
    if (region[start] || (valid && !valid[start])) continue;
    const uint32_t mark = ++*count;
    region[start] = mark;
    queue.assign(1, start);
    for (size_t k = 0; k < queue.size(); ++k)
      for (int axis = 0; axis < 3; ++axis)
        for (const int step : {-1, 1}) {
          size_t j = 0;
          if (step_along(v, queue[k], axis, step, &j) && !region[j] && (!valid || valid[j]))
            region[j] = mark, queue.push_back(j);
        }
  }
  return region;
}

}  // namespace

engine_status unwrap_volume_by_least_squares(const float* psi, const unsigned char* valid, const float* weights,
                                             const volume_shape& v, int threads, float* out,
                                             volume_fit_report* report) {
  *report = volume_fit_report();
  const size_t n = v.voxels();
  const volume_edges e = edges_of(psi, valid, weights, v);
  // b_i = sum of w d over edges into i minus over edges out of i.
  std::vector<double> b(n, 0.0);
  for (int axis = 0; axis < 3; ++axis)
    for (size_t i = 0; i < n; ++i) {
      const double flow = e.weight[axis][i] * e.difference[axis][i];
      if (flow == 0.0) continue;
      b[i] -= flow;
      b[e.next[axis][i]] += flow;
    }
  volume_poisson poisson(v, threads);
  std::vector<double> phi(n, 0.0);
  // The unweighted system is -laplacian(phi) = b: one solve.
  const auto precondition = [&](const std::vector<double>& r, std::vector<double>* z) {
    PHASE_TRY(poisson.solve(r.data(), z->data()));
    for (double& value : *z) value = -value;
    return engine_status();
  };
  if (!valid && !weights) {
    PHASE_TRY(precondition(b, &phi));
  } else {
    // Conjugate gradients on A phi = b, preconditioned by the Poisson solve.
    std::vector<double> r = b, z(n), p(n), ap(n);
    const double norm_b = std::sqrt(dot(b, b));
    if (norm_b > 0.0) {
      PHASE_TRY(precondition(r, &z));
      p = z;
      double rz = dot(r, z);
      for (int it = 0; it < kMostIterations; ++it) {
        PHASE_STOP_IF_CANCELLED();
        apply(e, v, p, &ap);
        const double pap = dot(p, ap);
        if (!(pap > 0.0)) break;
        const double alpha = rz / pap;
        for (size_t i = 0; i < n; ++i) phi[i] += alpha * p[i], r[i] -= alpha * ap[i];
        report->cg_iterations = it + 1;
        if (std::sqrt(dot(r, r)) <= kRelativeResidual * norm_b) break;
        PHASE_TRY(precondition(r, &z));
        const double rz_next = dot(r, z);
        const double beta = rz_next / rz;
        rz = rz_next;
        for (size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
      }
    }
  }
  // Each region aligned to its fit's constant: the circular mean of fit
  // minus input, so that the snap rounds far from half a turn.
  uint32_t count = 0;
  const std::vector<uint32_t> region = regions_of(valid, v, &count);
  std::vector<std::complex<double>> mean(count + 1, 0.0);
  for (size_t i = 0; i < n; ++i)
    if (region[i]) mean[region[i]] += std::polar(1.0, phi[i] - psi[i]);
  for (size_t i = 0; i < n; ++i) {
    if (!region[i]) {
      out[i] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    const double fit = phi[i] - std::arg(mean[region[i]]);
    out[i] = static_cast<float>(psi[i] + kTwoPiDouble * std::round((fit - psi[i]) / kTwoPiDouble));
  }
  return {};
}
