#include "solve/flow/mcf_unwrap.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/phase_math.h"
#include "core/side_by_side.h"
#include "solve/flow/gradient_references.h"
#include "solve/flow/loop_network.h"
#include "solve/flow/network_flow.h"
#include "solve/flow/plane_snap.h"
#include "solve/flow/residues.h"
#include "solve/flow/wrapped_axes.h"

namespace {

static_assert(2 * kMcfUnitCost < kFreeGradient, "turn costs are held in 16 bits");

// Where every weighted gradient weighs the same (a weights file of ones, say),
// many flows share the least cost: a cut between two residues can often run
// along several routes of the same length, and each route puts other pixels a
// turn off. Of those, the flow takes the one the data favours: a turn costs
// kTieUnit, plus up to kTieMost more the further it takes its gradient from
// the mean of the gradients around it (tie_costs). A flow of c turns whose
// extras cost e then costs kTieUnit c + e, with 0 <= e <= kTieMost c. Should
// the least flow in these costs, of c turns and extras e, not have the
// fewest turns, a flow of c' <= c - 1 turns would cost no more:
// kTieUnit c + e <= kTieUnit c' + kTieMost c', so kTieUnit <= kTieMost (c - 1)
// - e. Where kTieUnit is more than that, the flow has the fewest turns;
// otherwise the flow's potentials may prove it (fewest_turns_priced), and
// failing that it is checked against one solved in the plain costs, and the
// plain one is kept should it have fewer turns.
// On 1 rad/px tilts with noise of 0.7 rad, the worst of three seeds, the same
// number of turns put 99.987 % of pixels right, against 99.934 % for the
// plain costs' flow; on the other families of scripts/accuracy 99.985-99.990 %
// against 99.951-99.976 %.
const int kTieSpan = 4;                    // the extra cost of a turn straight along the local mean
const int kTieMost = (3 * kTieSpan + 1) / 2;  // the most any turn's extra can be
const int kTieUnit = 65000;
static_assert(kTieUnit + kTieMost < kFreeGradient, "turn costs are held in 16 bits");

// How the costs of a map with weights break ties, if they do: `unit` is the
// cost of every weighted turn in the plain costs.
struct tie_break {
  bool on = false;
  turn_cost unit = 0;
};

// The gradients of a map, their costs and their corrections, all numbered
// as in loop_network.h.
struct gradient_field {
  int rows = 0, cols = 0;
  wrapped_axes wraps;          // where set, the gradients across that edge are in the field too
  // wrap(psi(r, c+1) - psi(r, c)), then wrap(psi(r+1, c) - psi(r, c)); with
  // derived costs, each then moved by whole turns nearest its reference
  host_vector<float> wrapped;
  gradient_costs cost;         // of a turn added to and taken off each gradient, or kFreeGradient
  host_vector<int> turns;      // whole turns added to each gradient: made by the flow once solved, or as none
  size_t pixels() const { return static_cast<size_t>(rows) * cols; }
  // The rows and columns of loops: one fewer than of pixels, unless that axis wraps.
  int loop_rows() const { return rows - 1 + wraps.y; }
  int loop_cols() const { return cols - 1 + wraps.x; }
  // The cost of the turns on gradient k, in the costs the flow was solved in.
  long long cost_of_turns(size_t k) const {
    const int t = turns[k];
    return t == 0 ? 0 : static_cast<long long>(cost[2 * k + (t < 0)]) * std::abs(t);
  }
  // The turns on gradients that cost anything.
  long long weighted_turns() const {
    long long total = 0;
    for (size_t k = 0; k < turns.size(); ++k)
      if (turns[k] != 0 && weighs_anything(cost[2 * k])) total += std::abs(turns[k]);
    return total;
  }
};

// Whether the turns of g, in costs that break ties (tie_costs), are proven
// to be the fewest by the bound above.
bool fewest_turns_proven(const gradient_field& g) {
  long long turns = 0, extras = 0;
  for (size_t k = 0; k < g.turns.size(); ++k)
    if (g.turns[k] != 0 && weighs_anything(g.cost[2 * k])) {
      turns += std::abs(g.turns[k]);
      extras += g.cost_of_turns(k) - static_cast<long long>(kTieUnit) * std::abs(g.turns[k]);
    }
  return kTieUnit > kTieMost * (turns - 1) - extras;
}

// The residues of g's loops (loop_residue) into residue (a row of cols - 1
// a row of loops). Returns whether any is not 0. The rows and the map's
// shape are read into locals, in a loop that vectorises: reads through g,
// which stores to the residues might have changed, kept it scalar.
bool loop_residues(const gradient_field& g, host_vector<signed char>* residue) {
  const size_t n = g.pixels();
  const int rows = g.rows, cols = g.cols;
  unsigned char any = 0;
  if (g.wraps.any()) {
    // Loops over the wrapped edges too: the row below the last is the
    // first, and the column after the last the first.
    const int loop_rows = g.loop_rows(), loop_cols = g.loop_cols();
    for (int r = 0; r < loop_rows; ++r) {
      const float* const x = g.wrapped.data() + static_cast<size_t>(r) * cols;
      const float* const x_below = g.wrapped.data() + static_cast<size_t>((r + 1) % rows) * cols;
      const float* const y = x + n;
      signed char* const out = residue->data() + static_cast<size_t>(r) * loop_cols;
      for (int c = 0; c < loop_cols; ++c) {
        const int q = loop_residue(x[c] + y[(c + 1) % cols] - x_below[c] - y[c]);
        out[c] = static_cast<signed char>(q);
        any |= q != 0;
      }
    }
    return any != 0;
  }
  for (int r = 0; r + 1 < rows; ++r) {
    const float* const x = g.wrapped.data() + static_cast<size_t>(r) * cols;
    const float* const x_below = x + cols;
    const float* const y = x + n;
    signed char* const out = residue->data() + static_cast<size_t>(r) * (cols - 1);
    for (int c = 0; c + 1 < cols; ++c) {
      const float sum = x[c] + y[c + 1] - x_below[c] - y[c];
      const int q = loop_residue(sum);
      out[c] = static_cast<signed char>(q);
      any |= q != 0;
    }
  }
  return any != 0;
}

// The residues among residue, g's loops over its wrapped edges included,
// whose four pixels are all valid (valid null: all).
size_t count_wrapped_residues(const gradient_field& g, const host_vector<signed char>& residue,
                              const unsigned char* valid) {
  const int loop_cols = g.loop_cols();
  size_t count = 0;
  for (size_t k = 0; k < residue.size(); ++k) {
    if (residue[k] == 0) continue;
    const int r = static_cast<int>(k / loop_cols), c = static_cast<int>(k % loop_cols);
    const size_t top = static_cast<size_t>(r) * g.cols, below = static_cast<size_t>((r + 1) % g.rows) * g.cols;
    const int right = (c + 1) % g.cols;
    count += !valid || (valid[top + c] && valid[top + right] && valid[below + c] && valid[below + right]);
  }
  return count;
}

// The cost of a gradient of weight w >= 0 (a weight in [0, 1], or 1 plus or
// minus a skew in [-1, 1]): kMcfUnitCost times w, rounded half away from zero
// as lround does. The sum with a half is exact in double, so that truncating
// it rounds, in arithmetic that vectorises; below -0.5 it would not round,
// and no weight is.
int gradient_cost(float weight) { return static_cast<int>(static_cast<double>(kMcfUnitCost * weight) + 0.5); }

// Where every gradient that costs anything costs `unit`, the costs that
// break ties among the flows of least cost: each such gradient's way to its
// reference, as reference_gradients finds it on a copy (g itself keeps its
// wrapped gradients), gives d - m, its distance from its local mean, in
// (-2 pi, 2 pi); a turn added costs kTieUnit plus kTieSpan (pi + d - m) /
// 2 pi, rounded and at least 0, one taken off the same with pi - (d - m).
// Gradients whose window says nothing (skew 0, not moved) cost the same
// either way.
void tie_costs(gradient_field& g, const unsigned char* present, int threads) {
  const size_t n = g.pixels();
  host_vector<float> referenced(g.wrapped), skew(2 * n);
  reference_gradients(g.rows, g.cols, present, referenced.data(), skew.data(), threads);
  const float pi = static_cast<float>(kTwoPiDouble / 2), scale = kTieSpan / static_cast<float>(kTwoPiDouble);
  // The extra of a turn from_pi past its gradient's mean: from_pi times
  // kTieSpan / 2 pi, rounded half away from zero (the sum with a half is
  // exact in double, so that truncating it rounds) and held to [0,
  // kTieMost], in integer arithmetic that vectorises. Every value here is
  // finite: gradients of the map with invalid pixels at 0, and skews in
  // [-1, 1].
  const auto extra = [&](float from_pi) {
    const int rounded = static_cast<int>(static_cast<double>(from_pi * scale) + 0.5);
    return std::min(std::max(rounded, 0), kTieMost);
  };
  // Both costs of every gradient, kept only where it weighs anything, by a
  // blend rather than a branch or a select, which left the loop scalar. Its
  // whole turns from its reference are a few at most.
  for (size_t k = 0; k < 2 * n; ++k) {
    const float moved = nearest_whole_of_small((referenced[k] - g.wrapped[k]) * static_cast<float>(1.0 / kTwoPiDouble));
    const float off_mean = pi * skew[k] - static_cast<float>(kTwoPiDouble) * moved;
    const int add = kTieUnit + extra(pi + off_mean), take = kTieUnit + extra(pi - off_mean);
    const int old_add = g.cost[2 * k], old_take = g.cost[2 * k + 1];
    const int weighted = (old_add != 0) & (old_add != kFreeGradient);
    g.cost[2 * k] = static_cast<turn_cost>(old_add + weighted * (add - old_add));
    g.cost[2 * k + 1] = static_cast<turn_cost>(old_take + weighted * (take - old_take));
  }
}

// From this many pixels on, with threads to spare, the costs are set in at
// most kCostBands bands of rows side by side.
const size_t kCostBandsFrom = size_t{1} << 16;
const int kCostBands = 4;

// Sets the costs of g's turns, kFreeGradient beside an invalid pixel. With
// the user's weights, a turn either way on a gradient costs gradient_cost of
// the smaller of its pixels' weights; where those are all alike, the costs
// then break ties (tie_costs). Without, each gradient is moved to its
// reference (reference_gradients) and a turn added costs kMcfUnitCost times
// 1 + its skew, one taken off 1 - its skew.
tie_break set_costs(gradient_field& g, const unsigned char* valid, const float* weights, int threads) {
  const int rows = g.rows, cols = g.cols;
  const size_t n = g.pixels();
  const auto ok = [&](size_t p) { return !valid || valid[p]; };
  host_vector<unsigned char> present(2 * n, 0);
  const wrapped_axes wraps = g.wraps;
  // The pixel beyond pixel i of row r, column c: to its right (field 0) or
  // below it (field 1), over a wrapped edge where the axis wraps; whether
  // there is one is the caller's to know.
  const auto beyond = [&](int field, int r, int c, size_t i) {
    return field ? (r + 1 < rows ? i + cols : static_cast<size_t>(c)) : (c + 1 < cols ? i + 1 : i + 1 - cols);
  };
  for (int r = 0; r < rows; ++r) {
    const size_t row = static_cast<size_t>(r) * cols;
    const bool down = r + 1 < rows || wraps.y;
    if (!valid) {
      std::fill(&present[row], &present[row] + cols - 1 + wraps.x, 1);
      if (down) std::fill(&present[n + row], &present[n + row] + cols, 1);
      continue;
    }
    for (int c = 0; c < cols; ++c) {
      const size_t i = row + c;
      present[i] = (c + 1 < cols || wraps.x) && ok(i) && ok(beyond(0, r, c, i));
      present[n + i] = down && ok(i) && ok(beyond(1, r, c, i));
    }
  }
  host_vector<float> skew;
  if (!weights) {
    skew.resize(2 * n);
    reference_gradients(rows, cols, present.data(), g.wrapped.data(), skew.data(), threads);
  }
  // Gradients beyond the border are never read; those beside an invalid
  // pixel are free. In bands of rows side by side, on maps large enough.
  const auto cost_rows = [&](int begin, int end) {
    for (int field = 0; field < 2; ++field)
      for (int r = begin; r < end; ++r) {
        const size_t row = field * n + static_cast<size_t>(r) * cols;
        // gradients of the row within the map, or across a wrapped edge
        const int last = field ? (r + 1 < rows || wraps.y ? cols : 0) : cols - 1 + wraps.x;
        turn_cost* cost = g.cost.data() + 2 * row;
        const auto absent = [&](int c) { return c < last ? kFreeGradient : turn_cost{0}; };
        if (weights) {
          for (int c = 0; c < cols; ++c) {
            const size_t k = row + c, i = k - field * n;
            turn_cost add = absent(c);
            if (present[k]) add = static_cast<turn_cost>(gradient_cost(std::min(weights[i], weights[beyond(field, r, c, i)])));
            cost[2 * c] = cost[2 * c + 1] = add;
          }
          continue;
        }
        // Both costs of every gradient, then absent ones replaced, in loops
        // without branches.
        const float* row_skew = skew.data() + row;
        const unsigned char* row_present = present.data() + row;
        for (int c = 0; c < cols; ++c) {
          cost[2 * c] = static_cast<turn_cost>(gradient_cost(1.0f + row_skew[c]));
          cost[2 * c + 1] = static_cast<turn_cost>(gradient_cost(1.0f - row_skew[c]));
        }
        for (int c = 0; c < cols; ++c)
          if (!row_present[c]) cost[2 * c] = cost[2 * c + 1] = absent(c);
      }
  };
  const int parts = parts_side_by_side(threads, n >= kCostBandsFrom, kCostBands, rows);
  run_parts_side_by_side(threads, parts, [&](int part) { cost_rows(rows * part / parts, rows * (part + 1) / parts); });
  tie_break ties;
  if (!weights) return ties;
  for (size_t k = 0; k < 2 * n; ++k) {
    const turn_cost c = g.cost[2 * k];
    if (!weighs_anything(c)) continue;
    if (ties.unit != 0 && c != ties.unit) return tie_break();
    ties.unit = c;
  }
  ties.on = ties.unit != 0;
  if (ties.on) tie_costs(g, present.data(), threads);
  return ties;
}

// From this many pixels on, a whole map is summed in at most kSumBands
// bands of rows side by side.
const size_t kSumBandsFrom = size_t{1} << 16;
const int kSumBands = 4;

// Sums the corrected gradients from the first pixel of each group of valid
// pixels and snaps the wrapped phase onto the sum. Returns the number of
// groups. Where every pixel is valid the corrected gradients are free of curl
// on every loop, so any path gives the same sum: down the first column and
// along each row, the rows in bands side by side. Otherwise it runs along
// each row's runs of valid pixels, which are then joined into groups, over
// a wrapped edge too.
int integrate(const gradient_field& g, const float* psi, const unsigned char* valid, float* out, int threads) {
  const int rows = g.rows, cols = g.cols;
  const size_t n = g.pixels();
  const auto step_x = [&](size_t i) { return g.wrapped[i] + kTwoPiDouble * g.turns[i]; };
  const auto step_y = [&](size_t i) { return g.wrapped[n + i] + kTwoPiDouble * g.turns[n + i]; };
  const auto snap = [&](size_t i, double phase) {
    out[i] = static_cast<float>(psi[i] + kTwoPiDouble * round_half_away((phase - psi[i]) / kTwoPiDouble));
  };
  if (!valid || std::all_of(valid, valid + n, [](unsigned char v) { return v != 0; })) {
    // The first column's sums, then the rows from them, in bands side by
    // side: the same additions in the same order as one pass.
    std::vector<double> first(static_cast<size_t>(rows));
    first[0] = psi[0];
    for (int r = 1; r < rows; ++r) first[r] = first[r - 1] + step_y(static_cast<size_t>(r - 1) * cols);
    const int parts = parts_side_by_side(threads, n >= kSumBandsFrom, kSumBands, rows);
    run_parts_side_by_side(threads, parts, [&](int part) {
      for (int r = rows * part / parts; r < rows * (part + 1) / parts; ++r) {
        const size_t row = static_cast<size_t>(r) * cols;
        double phase = first[r];
        snap(row, phase);
        for (int c = 1; c < cols; ++c) phase += step_x(row + c - 1), snap(row + c, phase);
      }
    });
    return 1;
  }

  // Along each run of valid pixels in a row, the sum starts at the run's
  // first wrapped value and each pixel is snapped as the sum reaches it. A
  // run is then whole turns off the one it touches in the row above, which
  // the corrected gradient between any pixel of the two gives, as the sum
  // down that gradient is free of curl on every path through valid pixels.
  // Runs that touch are joined, each with its turns from the set's first
  // run (a union-find whose root is the set's first run in row order, so
  // that a group keeps its first pixel's wrapped value); a last pass adds
  // those turns.
  struct pixel_run {
    int row, begin, end;  // valid pixels [begin, end) of the row
    int parent;
    int turns;  // from the parent's
  };
  std::vector<pixel_run> runs;
  // The set's first run, and the turns of run k from it.
  const auto root_of = [&](int k, int* turns) {
    int total = 0, r = k;
    while (runs[r].parent != r) total += runs[r].turns, r = runs[r].parent;
    // Every run on the way now points at the root straight.
    for (int j = k, left = total; runs[j].parent != r && j != r;) {
      const int next = runs[j].parent, step = runs[j].turns;
      runs[j].parent = r, runs[j].turns = left;
      left -= step, j = next;
    }
    *turns = total;
    return r;
  };
  // Run b is `turns` whole turns above run a.
  const auto join = [&](int a, int b, int turns) {
    int ta = 0, tb = 0;
    const int ra = root_of(a, &ta), rb = root_of(b, &tb);
    if (ra == rb) return;
    const int between = turns + ta - tb;  // rb's turns above ra's
    if (ra < rb)
      runs[rb].parent = ra, runs[rb].turns = between;
    else
      runs[ra].parent = rb, runs[ra].turns = -between;
  };
  // Joins the runs of one row, [a, a_end), to those of the row below it,
  // [b, b_end), where they touch; up_row and down_row are the two rows'
  // first pixels (across a wrapped edge, the last row is above the first).
  const auto join_touching = [&](size_t a, size_t a_end, size_t b, size_t b_end, size_t up_row, size_t down_row) {
    while (a < a_end && b < b_end) {
      const int from = std::max(runs[a].begin, runs[b].begin), to = std::min(runs[a].end, runs[b].end);
      if (from < to) {
        const size_t up = up_row + from;
        const double gap = static_cast<double>(out[up]) + step_y(up) - out[down_row + from];
        join(static_cast<int>(a), static_cast<int>(b), static_cast<int>(round_half_away(gap / kTwoPiDouble)));
      }
      if (runs[a].end < runs[b].end)
        ++a;
      else
        ++b;
    }
  };
  std::vector<size_t> row_runs(static_cast<size_t>(rows) + 1, 0);  // the runs of row r: [row_runs[r], row_runs[r + 1])
  for (int r = 0; r < rows; ++r) {
    const size_t row = static_cast<size_t>(r) * cols, first_here = runs.size();
    row_runs[r] = first_here;
    for (int c = 0; c < cols;) {
      if (!valid[row + c]) {
        out[row + c] = std::numeric_limits<float>::quiet_NaN();
        ++c;
        continue;
      }
      const int k = static_cast<int>(runs.size());
      runs.push_back({r, c, c, k, 0});
      // The sum runs on in double, as for whole maps, so that each pixel's
      // snap is off the chain of additions: summed from the snapped pixel
      // before, each step waited on a division and a rounding.
      double phase = psi[row + c];
      out[row + c] = psi[row + c];
      for (++c; c < cols && valid[row + c]; ++c) phase += step_x(row + c - 1), snap(row + c, phase);
      runs[k].end = c;
    }
    // Each pair of runs in touch, found by walking both rows' runs in order.
    if (r > 0) join_touching(row_runs[r - 1], first_here, first_here, runs.size(), row - cols, row);
  }
  row_runs[rows] = runs.size();
  // Across the wrapped edges: a row's last run to its first where both
  // reach the edge, and the last row's runs to the first row's.
  if (g.wraps.x)
    for (int r = 0; r < rows; ++r) {
      if (row_runs[r] == row_runs[r + 1]) continue;
      const size_t first = row_runs[r], last = row_runs[r + 1] - 1, row = static_cast<size_t>(r) * cols;
      if (runs[first].begin != 0 || runs[last].end != cols) continue;
      const size_t end = row + cols - 1;
      const double gap = static_cast<double>(out[end]) + step_x(end) - out[row];
      join(static_cast<int>(last), static_cast<int>(first), static_cast<int>(round_half_away(gap / kTwoPiDouble)));
    }
  if (g.wraps.y && rows > 1)
    join_touching(row_runs[rows - 1], row_runs[rows], row_runs[0], row_runs[1], n - cols, 0);
  int regions = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    int turns = 0;
    if (root_of(static_cast<int>(k), &turns) == static_cast<int>(k)) ++regions;
    if (turns == 0) continue;
    const size_t row = static_cast<size_t>(runs[k].row) * cols;
    for (int c = runs[k].begin; c < runs[k].end; ++c) snap(row + c, out[row + c] + kTwoPiDouble * turns);
  }
  return regions;
}

// The wrapped gradients of psi, wrap(psi(r, c+1) - psi(r, c)) then
// wrap(psi(r+1, c) - psi(r, c)), into field (2 rows x cols, zeroed).
void wrapped_gradients_into(const float* psi, int rows, int cols, wrapped_axes wraps, float* field) {
  const size_t n = static_cast<size_t>(rows) * cols;
  for (int r = 0; r < rows; ++r) {
    const size_t row = static_cast<size_t>(r) * cols;
    const float* p = psi + row;
    float* x = field + row;
    for (int c = 0; c + 1 < cols; ++c) x[c] = wrap_to_pi(p[c + 1] - p[c]);
    // Across a wrapped edge, in the places of the gradients beyond the border.
    if (wraps.x) x[cols - 1] = wrap_to_pi(p[0] - p[cols - 1]);
    float* y = x + n;
    if (r + 1 == rows) {
      if (wraps.y)
        for (int c = 0; c < cols; ++c) y[c] = wrap_to_pi(psi[c] - p[c]);
      continue;
    }
    for (int c = 0; c < cols; ++c) y[c] = wrap_to_pi(p[c + cols] - p[c]);
  }
}

// g's wrapped gradients (wrapped_gradients_into), with room for their costs.
void wrapped_gradients(const float* psi, int rows, int cols, wrapped_axes wraps, gradient_field* g) {
  const size_t n = static_cast<size_t>(rows) * cols;
  g->rows = rows, g->cols = cols, g->wraps = wraps;
  g->wrapped.assign(2 * n, 0.0f), g->cost.assign(4 * n, 0);
  wrapped_gradients_into(psi, rows, cols, wraps, g->wrapped.data());
}

// While the flow is solved, its network and shortest-path forests take
// most of the memory; what the field must keep meanwhile is held smaller.
// Its gradients are the map's wrapped gradients, each moved by whole turns
// to its reference where the costs are derived: the moves are kept, a byte
// each, and the gradients made again from the map after the solve. Its
// costs fit a byte each but for those that break ties. On a noisy 2048 x
// 2048 map that took the flow's peak heap from 78 to 67 bytes a pixel,
// with the same result to the bit.
// A field's gradients are set aside while its g.wrapped is empty, its costs
// while packed holds them.
struct set_aside_field {
  host_vector<signed char> moves;     // whole turns each gradient was moved; empty where none was
  host_vector<unsigned char> packed;  // each cost, kFreeGradient as 255
  bool costs_in_network = false;      // the costs are made again from the network's arcs
};

// Sets g's gradients aside, where each is within 127 turns of its wrapped
// value; moved: whether the costs were derived, which move them.
void set_gradients_aside(gradient_field& g, const float* psi, bool moved, set_aside_field* aside) {
  const size_t n = g.pixels();
  if (moved) {
    host_vector<float> plain(2 * n, 0.0f);
    wrapped_gradients_into(psi, g.rows, g.cols, g.wraps, plain.data());
    aside->moves.resize(2 * n);
    const float per_turn = static_cast<float>(1.0 / kTwoPiDouble);
    float most = 0.0f;
    for (size_t k = 0; k < 2 * n; ++k) {
      const float turns = nearest_whole_of_small((g.wrapped[k] - plain[k]) * per_turn);
      most = std::max(most, std::fabs(turns));
      aside->moves[k] = static_cast<signed char>(std::max(-127.0f, std::min(127.0f, turns)));
    }
    if (!(most <= 127.0f)) {
      aside->moves = host_vector<signed char>();
      return;
    }
  }
  g.wrapped = host_vector<float>();
}

// Makes g's gradients again as they were set aside: the map's wrapped
// gradients, each moved by its turns.
void restore_gradients(gradient_field& g, const float* psi, set_aside_field* aside) {
  if (!g.wrapped.empty()) return;
  const size_t n = g.pixels();
  g.wrapped.assign(2 * n, 0.0f);
  wrapped_gradients_into(psi, g.rows, g.cols, g.wraps, g.wrapped.data());
  if (!aside->moves.empty())
    for (size_t k = 0; k < 2 * n; ++k)
      if (aside->moves[k] != 0) g.wrapped[k] = static_cast<float>(g.wrapped[k] + kTwoPiDouble * aside->moves[k]);
  aside->moves = host_vector<signed char>();
}

// g's costs made again from the grid network built of them: each gradient
// within the map is crossed by an arc of a loop beside it, which holds its
// costs each way over the network's unit; its free gradients are marked,
// and those beyond the border cost 0, as set_costs leaves them. In bands of
// rows side by side, on maps large enough.
void costs_from_grid(const loop_network& net, gradient_field& g, int threads) {
  const int rows = g.rows, cols = g.cols, loop_cols = cols - 1;
  const size_t n = g.pixels();
  const turn_cost unit = static_cast<turn_cost>(net.cost_unit);
  g.cost.assign(4 * n, 0);
  // The gradient that arc k of loop (r, c) crosses: its cost the arc's way,
  // and the other way the arc's back cost.
  const auto put = [&](int r, int c, int k) {
    const int code = net.grid_arc_code(r, c, k);
    const loop_network::arc& a = net.arcs[4 * static_cast<size_t>(r * loop_cols + c) + k];
    const bool free = net.is_free(arc_gradient(code));
    g.cost[static_cast<size_t>(code)] = free ? kFreeGradient : static_cast<turn_cost>(a.cost * unit);
    g.cost[static_cast<size_t>(code ^ 1)] = free ? kFreeGradient : static_cast<turn_cost>(a.back_cost * unit);
  };
  const auto cost_rows = [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      // The x-gradients of row r, the top of its loops (the last row's, the
      // bottom of the row above), and its y-gradients, the left of its
      // loops (the last column's, the right of the loop before).
      for (int c = 0; c < loop_cols; ++c) r + 1 < rows ? put(r, c, 0) : put(r - 1, c, 1);
      if (r + 1 == rows) continue;
      for (int c = 0; c < loop_cols; ++c) put(r, c, 2);
      put(r, loop_cols - 1, 3);
    }
  };
  const int parts = parts_side_by_side(threads, n >= kCostBandsFrom, kCostBands, rows);
  run_parts_side_by_side(threads, parts, [&](int part) { cost_rows(rows * part / parts, rows * (part + 1) / parts); });
}

// Sets g's costs aside while the flow over `net`, built of them, is
// solved: a grid network holds them all (costs_from_grid); elsewhere they
// are packed into a byte each where every one fits (costs that break ties
// do not).
void set_costs_aside(gradient_field& g, const loop_network& net, set_aside_field* aside) {
  if (net.is_grid() && !g.wraps.any()) {
    aside->costs_in_network = true;
    g.cost = gradient_costs();
    return;
  }
  for (const turn_cost c : g.cost)
    if (c >= 255 && c != kFreeGradient) return;
  aside->packed.resize(g.cost.size());
  for (size_t k = 0; k < g.cost.size(); ++k)
    aside->packed[k] = static_cast<unsigned char>(g.cost[k] == kFreeGradient ? 255 : g.cost[k]);
  g.cost = gradient_costs();
}

void restore_costs(gradient_field& g, const loop_network& net, int threads, set_aside_field* aside) {
  if (aside->costs_in_network) {
    costs_from_grid(net, g, threads);
    aside->costs_in_network = false;
    return;
  }
  if (aside->packed.empty()) return;
  g.cost.resize(aside->packed.size());
  for (size_t k = 0; k < g.cost.size(); ++k)
    g.cost[k] = aside->packed[k] == 255 ? kFreeGradient : turn_cost{aside->packed[k]};
  aside->packed = host_vector<unsigned char>();
}

// The least-cost turns of g's gradients for the residues, by the flow over
// the loop network of g's costs. Where potentials is given, the flow's
// potentials (flow_potentials), in g's costs, or none; where network is,
// the network the flow was solved over.
// With spend_residue, the residues are freed once the network holds them.
// g's costs are set aside while the flow is solved (set_costs_aside).
engine_status solve_turns(gradient_field& g, host_vector<signed char>& residue, mcf_report* report,
                          int threads, flow_potentials* potentials = nullptr, loop_network* network = nullptr,
                          bool spend_residue = false) {
  loop_network net = build_loop_network(g.rows, g.cols, g.cost, residue, threads, g.wraps);
  if (spend_residue) residue = host_vector<signed char>();
  set_aside_field aside;
  set_costs_aside(g, net, &aside);
  network_flow_counts counts;
  const bool solved = solve_network_flow(net, g.turns, &counts, threads, potentials);
  restore_costs(g, net, threads, &aside);
  report->rounds += counts.rounds, report->whole_network = report->whole_network || counts.whole_network;
  if (!solved) return PHASE_FAILURE(failure_kind::unsupported, "the minimum-cost flow found no optimal solution");
  if (potentials)
    for (long long& p : potentials->potential) p *= net.cost_unit;
  if (network) *network = std::move(net);
  return {};
}

// Whether the turns of g, solved over `net` in costs that break ties
// (tie_costs), are proven the fewest by the potentials that flow left, in
// its costs. Those costs are kTieUnit a turn plus small extras, so its
// potentials, over kTieUnit and rounded, are near those of the plain costs
// in turns. The plain costs' network is net with every arc that costs
// anything costing one turn. Where the rounded potentials price every path
// there as flow_potentials says, weak duality bounds the turns of every
// flow from below, and a bound that reaches the flow's own turns proves
// them fewest. This costs a pass over the arcs and a growth of paths, where
// a second solve costs the flow again, and the plain network built anew,
// which the pass over the tie network's arcs spares.
bool fewest_turns_priced(const gradient_field& g, loop_network net, const flow_potentials& tie_potentials) {
  if (tie_potentials.node.empty()) return false;
  int most = 0;
  for (loop_network::arc& a : net.arcs) {
    a.cost = a.cost != 0, a.back_cost = a.back_cost != 0;
    most |= a.cost | a.back_cost;
  }
  net.max_cost = most, net.cost_unit = 1;
  const long long half = kTieUnit / 2;
  flow_potentials plain = tie_potentials;
  for (long long& p : plain.potential) p = (p >= 0 ? p + half : p - half) / kTieUnit;
  long long bound = 0;
  return flow_cost_bound(net, plain, &bound) && bound >= g.weighted_turns();
}

// The flow in the costs that break ties, and then, back in the plain costs,
// its turns proven fewest by the bound or by its potentials, or else checked
// against a flow solved in the plain costs: whichever has fewer turns is
// kept (the tie-breaking one where equal).
engine_status solve_breaking_ties(gradient_field& g, host_vector<signed char>& residue, const tie_break& ties,
                                  mcf_report* report, int threads) {
  flow_potentials tie_potentials;
  loop_network tie_network;
  PHASE_TRY(solve_turns(g, residue, report, threads, &tie_potentials, &tie_network));
  PHASE_STOP_IF_CANCELLED();
  const bool proven = fewest_turns_proven(g);
  for (turn_cost& c : g.cost)
    if (weighs_anything(c)) c = ties.unit;
  if (proven) return {};
  report->ties_priced = fewest_turns_priced(g, std::move(tie_network), tie_potentials);
  if (report->ties_priced) return {};
  gradient_field plain;
  plain.rows = g.rows, plain.cols = g.cols, plain.wraps = g.wraps;
  plain.cost = g.cost;
  mcf_report plain_report;
  PHASE_TRY(solve_turns(plain, residue, &plain_report, threads));
  PHASE_STOP_IF_CANCELLED();
  report->ties_checked = true;
  if (plain.weighted_turns() < g.weighted_turns()) g.turns.swap(plain.turns);
  return {};
}

}  // namespace

engine_status unwrap_mcf(const float* wrapped, const unsigned char* valid, const float* weights, int rows, int cols,
                         float* out, mcf_report* report, int threads, const size_t* counted_residues,
                         wrapped_axes wraps) {
  const auto start = std::chrono::steady_clock::now();
  *report = mcf_report();
  const size_t n = static_cast<size_t>(rows) * cols;
  // Gradients are numbered with ints, two arcs each.
  if (n > static_cast<size_t>(INT_MAX) / 4)
    return PHASE_FAILURE(failure_kind::unsupported, "the minimum-cost flow takes maps of at most " +
                                                        std::to_string(INT_MAX / 4) + " pixels");
  host_vector<float> zeroed;
  const float* psi = wrapped;
  if (valid) {
    zeroed.assign(wrapped, wrapped + n);
    for (size_t i = 0; i < n; ++i)
      if (!valid[i]) zeroed[i] = 0.0f;
    psi = zeroed.data();
  }
  // An axis of fewer than 3 samples does not wrap: its edge would join a
  // pixel to one it is already beside.
  wraps.y = wraps.y && rows >= 3, wraps.x = wraps.x && cols >= 3;
  gradient_field g;
  wrapped_gradients(psi, rows, cols, wraps, &g);
  // The count reported: residues of the wrapped gradients, over loops of
  // valid pixels only (those over a wrapped edge counted with the rest).
  report->residues = counted_residues ? *counted_residues
                     : wraps.any()    ? 0
                                      : count_residues_of(wrapped, valid, rows, cols);
  const tie_break ties = set_costs(g, valid, weights, threads);
  PHASE_STOP_IF_CANCELLED();

  // The supplies: residues of the gradients the flow corrects, referenced or wrapped.
  host_vector<signed char> residue(static_cast<size_t>(std::max(g.loop_rows(), 0)) * std::max(g.loop_cols(), 0));
  const bool any_residue = loop_residues(g, &residue);
  if (wraps.any() && !counted_residues) report->residues = count_wrapped_residues(g, residue, valid);
  if (any_residue) {
    PHASE_STOP_IF_CANCELLED();
    set_aside_field aside;
    set_gradients_aside(g, psi, !weights, &aside);
    if (ties.on)
      PHASE_TRY(solve_breaking_ties(g, residue, ties, report, threads));
    else
      PHASE_TRY(solve_turns(g, residue, report, threads, nullptr, nullptr, true));
    PHASE_STOP_IF_CANCELLED();
    restore_gradients(g, psi, &aside);
    for (size_t k = 0; k < 2 * n; ++k)
      if (g.turns[k] != 0) ++report->corrections, report->cost += g.cost_of_turns(k);
  }
  if (g.turns.empty()) g.turns.assign(2 * n, 0);  // no residue: no turn
  report->regions = integrate(g, psi, valid, out, threads);
  PHASE_STOP_IF_CANCELLED();
  if (!weights) report->snapped = snap_to_local_planes(rows, cols, psi, valid, out, threads);
  report->ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {};
}
