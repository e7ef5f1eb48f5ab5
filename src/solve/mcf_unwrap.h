#pragma once
// Minimum L1-norm unwrapping as a minimum-cost flow (Costantini, 1998). The
// residues of the wrapped gradients, one per 2x2 loop, are the supplies of a
// network whose nodes are the loops and one ground node beyond the border;
// the flow across a gradient is the whole number of turns added to it. The
// least total weighted correction that leaves every loop free of curl is
// found by LEMON's network simplex over links between the residues only,
// each costing its shortest path through the network, with every other pair
// of residues priced by one sweep of shortest paths (or, where residues are
// dense, by LEMON's capacity scaling over the whole network); the corrected
// gradients are then summed along any path. Runs on the host, whatever the
// back end.
#include <cstddef>

#include "gpu/status.h"

struct mcf_report {
  size_t residues = 0;       // loops whose wrapped differences do not sum to 0
  long long cost = 0;        // the flow's total cost, in cost units
  size_t corrections = 0;    // gradients changed by a whole number of turns
  int regions = 0;           // separate groups of valid pixels, each with its own constant
  int rounds = 0;            // flows solved before every pair of terminals was priced non-negative
  bool whole_network = false;  // residues so dense that the flow was solved over every loop
  float ms = 0.0f;
};

// The cost of changing one gradient by one turn, between two valid pixels
// of weight 1: gradients with weights cost the smaller pixel weight times
// this, rounded; a gradient beside an invalid pixel costs nothing.
const int kMcfUnitCost = 100;

// Unwraps rows x cols row-major wrapped phase into out. valid (null: all
// valid) marks the pixels that take part; weights are per-pixel qualities in
// [0, 1], or null to derive them from the wrapped phase
// (derive_quality_weights), each gradient's cost then also scaled by its
// consistency with its neighbours (gradient_consistency): on noisy or
// aliased maps that puts fewer pixels on the wrong turn than weights of 1
// (earthquake interferograms: 99.77-99.79 % right against 99.04-99.21 %).
// Each group of valid pixels joined by valid neighbours is unwrapped on its
// own and keeps the wrapped value of its first pixel in row order. Invalid
// pixels come out as NaN.
engine_status unwrap_mcf(const float* wrapped, const unsigned char* valid, const float* weights, int rows, int cols,
                         float* out, mcf_report* report);
