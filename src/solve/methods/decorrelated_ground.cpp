#include "solve/methods/decorrelated_ground.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/phase_math.h"
#include "solve/methods/connected_components.h"

bool set_aside_decorrelated(const unsigned char* valid, const float* coherence, int rows, int cols,
                            double smallest_fraction, float least_coherence, std::vector<unsigned char>* land) {
  const size_t n = static_cast<size_t>(rows) * cols;
  land->assign(n, 0);
  size_t decorrelated = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool here = !valid || valid[i];
    (*land)[i] = here && coherence[i] >= least_coherence;
    decorrelated += here && !(*land)[i];
  }
  if (decorrelated == 0) return false;
  std::vector<uint32_t> labels(n);
  return label_components(valid, coherence, rows, cols, smallest_fraction, least_coherence, labels.data()) == 1;
}

void fill_from_land(const float* psi, const unsigned char* valid, const std::vector<unsigned char>& land, int rows,
                    int cols, float* out) {
  const size_t n = static_cast<size_t>(rows) * cols;
  std::vector<unsigned char> done(land);
  std::vector<size_t> queue;
  for (size_t i = 0; i < n; ++i)
    if (done[i]) queue.push_back(i);
  const auto spread = [&] {
    for (size_t k = 0; k < queue.size(); ++k) {
      const size_t i = queue[k];
      const int r = static_cast<int>(i / cols), c = static_cast<int>(i % cols);
      const size_t neighbours[4] = {r > 0 ? i - cols : n, r + 1 < rows ? i + cols : n, c > 0 ? i - 1 : n,
                                    c + 1 < cols ? i + 1 : n};
      for (const size_t j : neighbours) {
        if (j >= n || done[j] || (valid && !valid[j])) continue;
        const double step = wrap_to_pi(psi[j] - psi[i]);
        const double turns = round_half_away((out[i] + step - psi[j]) / kTwoPiDouble);
        out[j] = static_cast<float>(psi[j] + kTwoPiDouble * turns);
        done[j] = 1;
        queue.push_back(j);
      }
    }
    queue.clear();
  };
  spread();
  for (size_t i = 0; i < n; ++i) {
    if (done[i] || (valid && !valid[i])) continue;
    out[i] = psi[i];
    done[i] = 1;
    queue.push_back(i);
    spread();
  }
}
