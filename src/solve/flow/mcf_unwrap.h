#pragma once
// Minimum L1-norm unwrapping as a minimum-cost flow (Costantini, 1998). The
// residues of the gradients, one per 2x2 loop, are the supplies of a network
// whose nodes are the loops and one ground node beyond the border; the flow
// across a gradient is the whole number of turns added to it. The least
// total weighted correction that leaves every loop free of curl is found by
// solve_network_flow; the corrected gradients are then summed along any
// path. Runs on the host, whatever the back end.
#include <cstddef>

#include "core/status.h"
#include "solve/flow/wrapped_axes.h"

struct mcf_report {
  size_t residues = 0;       // loops whose wrapped differences do not sum to 0 (before any move to references)
  long long cost = 0;        // the flow's total cost, in cost units
  size_t corrections = 0;    // gradients changed by a whole number of turns
  size_t snapped = 0;        // pixels then moved to the turn of their neighbours' plane (derived costs only)
  int regions = 0;           // separate groups of valid pixels, each with its own constant
  int rounds = 0;            // flows solved before every pair of terminals was priced non-negative
  bool whole_network = false;  // residues so dense that the flow was solved over every loop
  bool ties_priced = false;    // weights all alike, and the flow that broke their ties was proven to have the fewest turns by its potentials
  bool ties_checked = false;   // weights all alike, and the flow that broke their ties was checked by a second solve
  float ms = 0.0f;
};

// The cost of changing one gradient by one turn, between two valid pixels
// of weight 1: gradients with weights cost the smaller pixel weight times
// this, rounded; derived costs are this times 1 plus or minus the
// gradient's skew; a gradient beside an invalid pixel costs nothing.
const int kMcfUnitCost = 100;

// Unwraps rows x cols row-major wrapped phase into out. valid (null: all
// valid) marks the pixels that take part. weights are per-pixel qualities in
// [0, 1]: a turn either way on a gradient costs the smaller of its pixels'
// weights, the classic weighted L1 norm of the corrections to the wrapped
// gradients; where those weights are all alike, of the many flows with that
// least cost it takes the one the data favours. Null weights derive the
// costs from the data instead: each gradient is first moved by whole turns
// nearest the mean of the gradients around it, and a turn then costs more
// the further it takes the gradient from that mean (reference_gradients);
// after the sum, each pixel goes to the turn nearest its neighbours' plane
// where they lie near one (snap_to_local_planes). On noisy and steep maps
// that puts far fewer pixels on the wrong turn (docs/flow-solver.md). Each
// group of valid pixels joined by valid neighbours is unwrapped on its own
// and keeps the wrapped value of its first pixel in row order. Invalid
// pixels come out as NaN.
// threads: the host threads it may use; with 2 or more, its steps run in
// bands and parts side by side, with the same result as on one.
// counted_residues: where the caller has counted
// the map's residues (count_residues_of, as the automatic method does), that
// count, which the report then takes instead of counting them again.
// wraps: the axes whose last sample is beside the first (an axis of fewer
// than 3 does not wrap); the network closes over their edges, and groups
// joined across them share one constant. A
// failed host allocation throws std::bad_alloc, which the engine's entries
// turn into a status.
engine_status unwrap_mcf(const float* wrapped, const unsigned char* valid, const float* weights, int rows, int cols,
                         float* out, mcf_report* report, int threads = 1, const size_t* counted_residues = nullptr,
                         wrapped_axes wraps = {});
