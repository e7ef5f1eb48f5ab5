#pragma once
// Shortest paths through the loop network from many sources at once, each
// source starting at a label of its own: every node ends with the least
// label + path cost over the sources, and the source that gave it. Arc
// costs are small whole numbers, so the queue is a ring of buckets, one per
// cost (Dial's algorithm): a node is taken out in constant time.
#include <limits>
#include <vector>

#include "solve/loop_network.h"

struct network_paths {
  struct node_path {
    long long dist;  // least label + path cost; kUnreached where no source leads
    int origin;      // index into the sources of the source that gave dist
    int pred;        // the arc the node was reached by; -1 at a source
  };
  host_vector<node_path> at;  // one a node, in one record, since a sweep reads them together
};

const long long kUnreached = std::numeric_limits<long long>::max();

// sources[s] starts at labels[s]. A node that is itself a source keeps its
// own label unless a path from another source is strictly cheaper.
void grow_network_paths(const loop_network& net, const std::vector<int>& sources, const std::vector<long long>& labels,
                        network_paths* paths);
