#pragma once
// Shortest paths through the loop network from many sources at once, a
// shortest-path forest: each source starts at a label of its own, and every
// node ends with the least label + path cost over the sources, and the
// source that gave it, so that the forest also parts the nodes into the
// sources' Voronoi regions. Arcs may cost differently each way, so paths run
// either out of the sources or into them.
//
// The paths are found by raster sweeps, a label-correcting method that
// streams through memory (network_paths.cpp says when it stops), or by
// Dial's algorithm, a ring of buckets one per cost, where the sweeps' rounds
// run long or paths are wanted only below a bound.
#include <cstdint>
#include <limits>
#include <vector>

#include "solve/flow/loop_network.h"

struct network_paths {
  // A node's whole record, as the paths that reach few nodes hold it.
  struct node_path {
    long long dist;  // least label + path cost; kUnreached where no source leads
    int origin;      // index into the sources of the source that gave dist
    int pred;        // how the node was reached: see previous_on_path; -1 at a source
  };
  // A node's dist and origin, which a sweep reads together. Where the
  // growth's labels and paths span less than kNarrowSpan, dist is held in
  // 32 bits above `base`, kNarrowUnreached where no source leads; else in
  // 64, as it is. The labels of a large map take much of the flow's
  // memory, and narrow ones half as much.
  struct narrow_label {
    uint32_t dist;
    int origin;
  };
  struct wide_label {
    long long dist;
    int origin;
  };
  host_vector<narrow_label> narrow;  // one a node, or empty
  host_vector<wide_label> wide;      // one a node where narrow is empty and the labels are kept
  long long base = 0;                // 0 for wide labels
  // narrow or wide, by the label type.
  template <class Label>
  host_vector<Label>& labels();
  template <class Label>
  const host_vector<Label>& labels() const {
    return const_cast<network_paths*>(this)->labels<Label>();
  }
  // How each node was reached, apart from its label, so that the paths
  // outlive the labels (release_labels): pred(v). On a grid of single
  // loops, a byte a loop says which of its four arcs (up, down, left,
  // right) it took its label across, against the arc, or kSourceStep: a
  // path that came along a neighbour's arc crossed the same gradient the
  // other way, the same step. The ground's is held apart. Off the grid,
  // each node's pred is held whole.
  host_vector<unsigned char> loop_step;  // empty off the grid
  int ground = -1, ground_pred = -1;
  host_vector<int> node_pred;            // empty on the grid
  // Whether the paths lead from each node into its source, not out of the
  // source to the node: the cost of a path to a sink, where flow must arrive.
  bool into_sources = false;

  long long dist(int v) const;
  int origin(int v) const { return narrow.empty() ? wide[v].origin : narrow[v].origin; }
  // How node v was reached, as previous_on_path takes it; -1 at a source
  // (and where no source leads).
  int pred(int v) const;
  node_path at(int v) const { return {dist(v), origin(v), pred(v)}; }
  // The labels in 64 bits, for a pass that reads two sets of paths alike.
  void widen();
  // Frees the labels and keeps the paths, all that carrying a flow along
  // them needs.
  void release_labels();
};

const long long kUnreached = std::numeric_limits<long long>::max();
const unsigned char kSourceStep = 0xFF;
const uint32_t kNarrowUnreached = std::numeric_limits<uint32_t>::max();
// Narrow labels above base stay below this: a path one arc longer then
// still costs less than kNarrowUnreached, so that 32 bits give every
// comparison the 64 would. A growth whose labels reach it is grown again
// in 64 bits.
const long long kNarrowSpan = static_cast<long long>(kNarrowUnreached) - (1 << 16);

template <>
inline host_vector<network_paths::narrow_label>& network_paths::labels<network_paths::narrow_label>() {
  return narrow;
}
template <>
inline host_vector<network_paths::wide_label>& network_paths::labels<network_paths::wide_label>() {
  return wide;
}

inline int network_paths::pred(int v) const {
  if (loop_step.empty()) return node_pred[v];
  if (v == ground) return ground_pred;
  return loop_step[v] == kSourceStep ? -1 : 4 * v + loop_step[v];
}

inline long long network_paths::dist(int v) const {
  if (!narrow.empty()) return narrow[v].dist == kNarrowUnreached ? kUnreached : base + narrow[v].dist;
  return wide[v].dist;
}

// Paths out of the sources that reach few of the network's nodes: a bit a
// node says whether a path reached it, and the records of those reached are
// kept in a table keyed by the node, so that the memory a growth touches is
// about that of the nodes it reaches: a record a node of a large map costs
// far more to fault in than such a growth does.
class bounded_paths {
 public:
  network_paths::node_path at(int v) const {
    return reached(v) ? record_[slot_of(v)] : network_paths::node_path{kUnreached, -1, -1};
  }
  bool reached(int v) const { return (bits_[static_cast<size_t>(v) >> 6] >> (v & 63)) & 1; }
  long long dist(int v) const { return reached(v) ? record_[slot_of(v)].dist : kUnreached; }

  // For the growth: made ready for `nodes` with none reached, and each
  // reached node's record set.
  void start(int nodes);
  void set(int v, const network_paths::node_path& path);

 private:
  size_t slot_of(int v) const;  // v's slot in the table, or the empty one where it would go
  std::vector<uint64_t> bits_;
  std::vector<int> node_;  // of each slot, -1 where empty; kept at most half full
  std::vector<network_paths::node_path> record_;
  size_t used_ = 0;
};

// How the paths were found: rounds of raster sweeps, and whether the ring
// of buckets had to finish them.
struct network_sweep_counts {
  int rounds = 0;
  bool bucket_fallback = false;  // the rounds ran long, and the ring found every path again
  size_t finished = 0;           // labels one round left above their least, which the ring settled
  int strips = 1;                // strips of bands the round was swept in, side by side
  bool wide = false;             // the labels or their paths spanned kNarrowSpan or more: held in 64 bits
};

// sources[s] starts at labels[s]. A node that is itself a source keeps its
// own label unless a path from another source is strictly cheaper. Paths run
// out of the sources, or with into_sources from each node into one. The
// strips' sweeps use up to `threads` threads; the paths do not depend on it.
network_sweep_counts grow_network_paths(const loop_network& net, const std::vector<int>& sources,
                                        const std::vector<long long>& labels, network_paths* paths,
                                        bool into_sources = false, int threads = 1);

// Out of the sources (or with into_sources, into them), only the nodes
// whose least label is below `bound`, by the ring of buckets, which reaches
// no other node: the rest are left unreached. Where few nodes lie below the
// bound, as in pricing a flow, where no label from the largest potential on
// can price a pair below zero, this costs a fraction of sweeps over the
// whole network.
void grow_network_paths_below(const loop_network& net, const std::vector<int>& sources,
                              const std::vector<long long>& labels, long long bound, bounded_paths* paths,
                              bool into_sources = false);

// The node before `node` on its path, and in *code the code of the arc from
// it to `node`: the path's next step from the source's side. On paths into
// the sources, flow runs against that arc, from `node` to the node
// returned. pred must be the node's, and not -1.
inline int previous_on_path(const loop_network& net, int pred, int* code) {
  if (pred >= 0) {  // the node took its label across its own arc pred, against it
    *code = net.code_of(pred) ^ 1;
    return net.head(pred);
  }
  const int arc = -2 - pred;  // reached along arc `arc` of the node before
  *code = net.code_of(arc);
  return net.tail(arc);
}
