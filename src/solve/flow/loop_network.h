#pragma once
// The network of a map's 2x2 loops, on which minimum L1-norm unwrapping is a
// minimum-cost flow: a node per loop and one ground node beyond the border,
// and a pair of opposite arcs across each gradient. Free gradients (beside
// invalid pixels) are arcs of cost 0 both ways; where they are most of the
// map's, the loops they join are one node instead. Stored as adjacency arrays,
// so that shortest paths can sweep it without a graph library's overhead.
#include <cstddef>
#include <vector>

#include "core/host_pages.h"
#include "solve/flow/wrapped_axes.h"

// Gradients of a rows x cols map are numbered once: the x-gradient
// psi(r, c+1) - psi(r, c) is r * cols + c, the y-gradient psi(r+1, c) -
// psi(r, c) is rows * cols + r * cols + c.
inline size_t y_gradient(size_t pixels, size_t i) { return pixels + i; }

// The cost of one turn on a gradient, in 16 bits, since the sweeps read one
// for every arc they pass.
using turn_cost = unsigned short;

// The cost of a gradient beside an invalid pixel: free, and never summed
// across. Every other cost is below it.
const turn_cost kFreeGradient = 0xFFFF;

// Whether a cost is that of a gradient between valid pixels that weighs anything.
inline bool weighs_anything(turn_cost cost) { return cost != 0 && cost != kFreeGradient; }

// Costs are held per arc code (see loop_network::code): cost[2 g] of a turn
// added to gradient g, cost[2 g + 1] of a turn taken off it; both
// kFreeGradient for a free gradient.
using gradient_costs = host_vector<turn_cost>;

struct loop_network {
  int nodes = 0;
  int ground = 0;               // the node beyond the border
  int max_cost = 0;             // the largest arc cost, either way
  int cost_unit = 1;            // the costs' greatest common divisor: an arc's cost times this is the cost given
  // Four bytes, since the sweeps read every arc in each round; the node it
  // leads to is head(arc).
  struct arc {
    turn_cost cost;       // of one unit of flow along it, in units of the costs' greatest common divisor
    turn_cost back_cost;  // of one unit the other way, from its head across the same gradient
  };
  // The arcs of node v are [first_arc(v), first_arc(v + 1)): on the grid
  // four a loop from 4 v, then the ground's; elsewhere from first_out[v].
  host_vector<int> first_out;
  int first_arc(int v) const {
    return grid_arcs > 0 ? (v < nodes ? 4 * v : static_cast<int>(arcs.size())) : first_out[v];
  }
  unset_host_vector<arc> arcs;  // side by side, since shortest paths read both at once; all written by the build
  // Each arc's code: 2 * gradient, + 1 when a unit of flow along it takes a
  // turn off the gradient (code_of). The first grid_arcs arcs, four a loop
  // of an unmasked map, have codes that follow from their place; code holds
  // the rest, from grid_arcs on.
  int grid_arcs = 0;
  int rows = 0, cols = 0;       // of the map
  host_vector<int> code;
  // The node each arc from grid_arcs on leads to; a grid arc's follows from
  // its place (grid_head). Heads held for every arc were half the network's
  // memory, each page of it faulted in and read by every sweep.
  host_vector<int> heads;
  int head(int arc) const { return arc < grid_arcs ? grid_head(arc) : heads[arc - grid_arcs]; }
  // Arc arc & 3 (up, down, left, right) of loop arc >> 2 of the grid leads
  // to the loop beside it that way, or to the ground beyond the border (the
  // node after the last loop).
  int grid_head(int arc) const {
    const int u = arc >> 2, loop_cols = cols - 1;
    switch (arc & 3) {
      case 0: return u >= loop_cols ? u - loop_cols : ground;
      case 1: return u + loop_cols < ground ? u + loop_cols : ground;
      case 2: return u % loop_cols != 0 ? u - 1 : ground;
      default: return (u + 1) % loop_cols != 0 ? u + 1 : ground;
    }
  }
  // Whether the network is a grid of single loops, each with its four arcs
  // at 4 v, and the ground after them: every gradient between two valid
  // pixels of the map is then crossed by an arc of a loop beside it.
  bool is_grid() const { return grid_arcs > 0 && grid_arcs == 4 * (nodes - 1); }
  host_vector<int> supply;      // per node: minus its loops' residues; the ground takes the rest
  // Nodes [band_begin[b], band_begin[b + 1]) hold loops of row b (the last
  // band: the ground); sweeps in raster order walk them.
  host_vector<int> band_begin;
  // Whether a node is one loop, not a group of loops or the ground: a loop
  // has its four arcs in the order up, down, left, right (the ground
  // standing in beyond the border), to nodes of its own band or the bands
  // beside it, or to groups.
  host_vector<unsigned char> single_loop;
  // Whether a band holds a node that is not one loop, whose arcs may reach
  // any band.
  host_vector<unsigned char> band_irregular;
  // A bit a gradient, set where it is free, when the network has arcs across
  // free gradients: flow across them changes no gradient that is summed.
  std::vector<unsigned long long> free_gradients;
  bool is_free(int gradient) const {
    return !free_gradients.empty() && ((free_gradients[static_cast<size_t>(gradient) >> 6] >> (gradient & 63)) & 1);
  }

  // The node an arc leaves: a grid arc's loop follows from its place, and
  // on the grid every other arc is the ground's; elsewhere it is found by a
  // search of first_out. Paths are traced back a step at a time through it,
  // and the search, a cache miss a step, took most of the time to carry a
  // flow onto its gradients.
  int tail(int arc) const { return arc < grid_arcs ? arc >> 2 : grid_arcs > 0 ? ground : tail_by_search(arc); }
  int tail_by_search(int arc) const;
  int code_of(int arc) const {
    if (arc >= grid_arcs) return code[arc - grid_arcs];
    const int u = arc >> 2, loop_cols = cols - 1;
    return grid_arc_code(u / loop_cols, u % loop_cols, arc & 3);
  }
  // The code of arc k (up, down, left, right) of loop (r, c) of the grid.
  // Loop (r, c) has arcs across the x gradients (r, c) and (r + 1, c) and
  // the y gradients (r, c) and (r, c + 1); flow out across the first x and
  // the second y gradient adds a turn to it, across the other two takes one
  // off.
  int grid_arc_code(int r, int c, int k) const {
    const int pixel = r * cols + c, y = rows * cols + pixel;
    switch (k) {
      case 0: return 2 * pixel;
      case 1: return 2 * (pixel + cols) + 1;
      case 2: return 2 * y + 1;
      default: return 2 * (y + 1);
    }
  }
};

inline int arc_gradient(int code) { return code >> 1; }
inline int arc_turn(int code) { return (code & 1) ? -1 : 1; }

// Adds to turns the turns that flow f along an arc of this code puts on its
// gradient, where that is not free (flow across a free gradient changes
// nothing that is summed).
inline void add_turns(const loop_network& net, int code, long long f, host_vector<int>& turns) {
  if (!net.is_free(arc_gradient(code))) turns[arc_gradient(code)] += static_cast<int>(f * arc_turn(code));
}

// cost: of each turn on each gradient, by arc code. residue[k]: the residue
// of loop k = r * (cols - 1) + c, in turns. A loop's flow out minus its flow
// in is its supply, minus its residue; a unit of flow across gradient g from
// the side that counts it +1 adds a turn to g. Loop (r, c) has corners (r, c),
// (r, c+1), (r+1, c+1), (r+1, c): its x-gradient (r, c) counts +1 in it and -1
// in the loop above, its y-gradient (r, c) -1 in it and +1 in the loop to
// its left.
// With threads of 2 or more, a large grid network is written in up to four
// bands of rows side by side. Where wraps has an axis, the loops over that
// edge are in residue too (rows - 1 + wraps.y rows of cols - 1 + wraps.x),
// and so are the gradients across it in cost (in the places of those beyond
// the border); the network is then built as groups are.
loop_network build_loop_network(int rows, int cols, const gradient_costs& cost,
                                const host_vector<signed char>& residue, int threads = 1,
                                wrapped_axes wraps = {});
