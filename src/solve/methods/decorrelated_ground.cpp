/*
 * Decides which valid pixels of an unwrapped map to leave out as set-aside ground, gives that
 * ground values continued from the rest, and levels separate regions against each other by whole
 * turns. The first three functions share the land mask, one byte per pixel: set_aside_decorrelated
 * builds it, widen_set_aside shrinks it in place, and fill_from_land reads it once out holds
 * unwrapped values on the land. relevel_across_gaps doesn't use the mask and works from region
 * labels alone. Both functions that write out change it by whole turns of 2 pi, so the wrapped
 * phase is kept up to float rounding.
 */
#include "solve/methods/decorrelated_ground.h"

#include <cmath>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "core/phase_math.h"
#include "solve/methods/connected_components.h"

size_t set_aside_decorrelated(const unsigned char* valid, const uint32_t* labels, uint32_t regions, int rows,
                              int cols, double smallest_fraction, bool none_is_noise,
                              std::vector<unsigned char>* land) {
  // An early return leaves *land as it was, so a result of 0 does not by itself mean the mask was
  // filled in.
  if (regions > 1 || (regions == 0 && !none_is_noise)) return 0;
  const size_t n = static_cast<size_t>(rows) * cols;
  // The pieces of valid pixels no region takes; the large ones get labels.
  std::vector<unsigned char> unlabelled(n);
  for (size_t i = 0; i < n; ++i) unlabelled[i] = (!valid || valid[i]) && labels[i] == 0;
  std::vector<uint32_t> pieces(n);
  // Labelling serves here only as a size filter, as no coherence is given. With a fraction of 0.25
  // on a 4 x 4 map, a piece of 4 pixels is set aside and one of 3 stays land.
  label_components(unlabelled.data(), nullptr, rows, cols, smallest_fraction, 0.0f, pieces.data());
  land->assign(n, 0);
  size_t aside = 0;
  for (size_t i = 0; i < n; ++i) {
    (*land)[i] = (!valid || valid[i]) && pieces[i] == 0;
    aside += pieces[i] != 0;
  }
  return aside;
}

// Erodes the land by up to margin 4-neighbour steps from the set-aside ground, working on a copy
// so that a refusal leaves *land unchanged. Returns the number of pixels the land lost.
size_t widen_set_aside(const unsigned char* valid, int rows, int cols, int margin, double smallest_fraction,
                       std::vector<unsigned char>* land) {
  const size_t n = static_cast<size_t>(rows) * cols;
  std::vector<unsigned char> widened(*land);
  std::vector<size_t> front, next;
  const auto each_neighbour = [&](size_t i, auto&& visit) {
    const int r = static_cast<int>(i / cols), c = static_cast<int>(i % cols);
    if (r > 0) visit(i - cols);
    if (r + 1 < rows) visit(i + cols);
    if (c > 0) visit(i - 1);
    if (c + 1 < cols) visit(i + 1);
  };
  // The first front: set-aside pixels beside the land.
  for (size_t i = 0; i < n; ++i) {
    // Invalid pixels never start a front, so the land is not worn away along holes in the data.
    if (widened[i] || (valid && !valid[i])) continue;
    bool shore = false;
    each_neighbour(i, [&](size_t j) { shore = shore || widened[j]; });
    if (shore) front.push_back(i);
  }
  for (int step = 0; step < margin && !front.empty(); ++step) {
    next.clear();
    for (const size_t i : front)
      each_neighbour(i, [&](size_t j) {
        // Clearing the pixel as it is queued keeps it from entering the front twice.
        if (widened[j]) widened[j] = 0, next.push_back(j);
      });
    front.swap(next);
  }
  // The land's large pieces, before and after; the small ones left join
  // the ground set aside.
  std::vector<uint32_t> pieces(n);
  const uint32_t before = label_components(land->data(), nullptr, rows, cols, smallest_fraction, 0.0f, pieces.data());
  const uint32_t after = label_components(widened.data(), nullptr, rows, cols, smallest_fraction, 0.0f, pieces.data());
  // Refuses a widening that leaves no large piece or splits the land: one piece cut at a narrow
  // neck into two large ones gives before = 1, after = 2. The second labelling has overwritten
  // pieces, which the loop below relies on.
  if (after == 0 || after > before) return 0;
  size_t added = 0;
  for (size_t i = 0; i < n; ++i) {
    if (widened[i] && pieces[i] == 0) widened[i] = 0;
    added += (*land)[i] && !widened[i];
  }
  land->swap(widened);
  return added;
}

// Spreads breadth first from all land pixels at once, so each pixel continues the first neighbour
// to reach it. Invalid pixels of out are not written.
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
      // n stands for a neighbour outside the map and is skipped below.
      const size_t neighbours[4] = {r > 0 ? i - cols : n, r + 1 < rows ? i + cols : n, c > 0 ? i - 1 : n,
                                    c + 1 < cols ? i + 1 : n};
      for (const size_t j : neighbours) {
        if (j >= n || done[j] || (valid && !valid[j])) continue;
        // With psi[i] = out[i] = 3.0 and psi[j] = -3.0, step is about 0.283 and turns is 1, so
        // out[j] is about 3.283. Building on psi[j] rather than adding up steps keeps rounding
        // errors from accumulating along the path.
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
  // Valid pieces the land can't reach start from the wrapped value of their first pixel in row
  // order. Spreading at once, before the scan goes on, gives each piece a single seed.
  for (size_t i = 0; i < n; ++i) {
    if (done[i] || (valid && !valid[i])) continue;
    out[i] = psi[i];
    done[i] = 1;
    queue.push_back(i);
    spread();
  }
}

namespace {

// The mean slope of out over the `span` steps before index `at` along a
// line (stride apart), all in the same region; NaN where the line leaves it.
double slope_inside(const float* out, const uint32_t* labels, size_t at, ptrdiff_t stride, int span, int steps_left) {
  // steps_left counts the pixels the line still has on that side, which keeps the reads below
  // within the line.
  if (steps_left < span) return NAN;
  const uint32_t region = labels[at];
  const ptrdiff_t a = static_cast<ptrdiff_t>(at);
  for (int k = 1; k <= span; ++k)
    if (labels[a - k * stride] != region) return NAN;
  return (static_cast<double>(out[a]) - out[a - span * stride]) / span;
}

}  // namespace

// Region 1 keeps its level, and regions without enough agreeing crossings stay where they are.
// Returns how many regions were moved by a nonzero number of turns.
int relevel_across_gaps(const uint32_t* labels, uint32_t regions, int rows, int cols, float* out) {
  if (regions < 2) return 0;
  // votes[(a, b)][k]: crossings from region a to region b that found b
  // k turns above where the phase continues.
  std::map<std::pair<uint32_t, uint32_t>, std::map<long long, int>> votes;
  const int span = 3;
  const auto cross = [&](size_t first, ptrdiff_t stride, int length) {
    // Along a line of `length` pixels from `first`, each run of 0 labels
    // between two regions.
    int last_land = -1;
    for (int k = 0; k < length; ++k) {
      const size_t i = first + static_cast<size_t>(k * stride);
      if (labels[i] == 0) continue;
      // The gap must hold at least one and at most kLongestCrossing pixels labelled 0.
      if (last_land >= 0 && k - last_land > 1 && k - last_land <= kLongestCrossing + 1) {
        const size_t a = first + static_cast<size_t>(last_land * stride);
        if (labels[a] != labels[i]) {
          // Slopes inside each bank, measured towards the gap.
          const double before = slope_inside(out, labels, a, stride, span, last_land);
          // The negative stride measures from inside the far bank back towards the gap; the minus
          // sign turns that into a slope along the line, comparable with before.
          const double after = -slope_inside(out, labels, i, -stride, span, length - 1 - k);
          if (std::isfinite(before) && std::isfinite(after)) {
            // With out[a] = 10, slopes 0.2 and 0.4 and a distance of 5, the prediction is 11.5; an
            // out[i] of 17.8 then lies 1 turn too high.
            const double predicted = out[a] + 0.5 * (before + after) * (k - last_land);
            const long long turns = static_cast<long long>(std::llround((out[i] - predicted) / kTwoPiDouble));
            ++votes[{labels[a], labels[i]}][turns];
            // The opposite vote lets levelling cross this gap from whichever side is levelled
            // first.
            ++votes[{labels[i], labels[a]}][-turns];
          }
        }
      }
      last_land = k;
    }
  };
  for (int r = 0; r < rows; ++r) cross(static_cast<size_t>(r) * cols, 1, cols);
  for (int c = 0; c < cols; ++c) cross(static_cast<size_t>(c), cols, rows);

  // From region 1 (the largest) outwards: each step levels the region with
  // the best-supported crossing to one already levelled.
  std::vector<long long> shift(regions + 1, 0);
  std::vector<unsigned char> levelled(regions + 1, 0);
  levelled[1] = 1;
  int shifted = 0;
  for (;;) {
    uint32_t best_region = 0;
    long long best_turns = 0;
    // Starting one below the minimum makes the strict comparison demand kLeastCrossings votes for
    // the same number of turns; votes for different turns are not pooled.
    int best_count = kLeastCrossings - 1;
    for (const auto& [pair, counts] : votes) {
      if (!levelled[pair.first] || levelled[pair.second]) continue;
      // Turns add up along the chain: if 2 lies 1 turn above 1, and 3 lies 1 turn below 2, then
      // shift[3] is 0 and region 3 stays put.
      for (const auto& [turns, count] : counts)
        if (count > best_count) best_count = count, best_region = pair.second, best_turns = shift[pair.first] + turns;
    }
    if (best_region == 0) break;
    levelled[best_region] = 1;
    shift[best_region] = best_turns;
    shifted += best_turns != 0;
  }
  const size_t n = static_cast<size_t>(rows) * cols;
  for (size_t i = 0; i < n; ++i)
    if (labels[i] != 0 && shift[labels[i]] != 0)
      out[i] = static_cast<float>(out[i] - kTwoPiDouble * static_cast<double>(shift[labels[i]]));
  return shifted;
}
