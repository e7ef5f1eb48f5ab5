#pragma once
// Links: the arcs of the reduced network between terminals (the loop
// network's nodes with a supply, and the ground), each costing a shortest
// path through the loop network. The first links join terminals whose
// Voronoi regions touch: every node lies in the out-region of the terminal
// it is cheapest to reach from and in the in-region of the one it is
// cheapest to reach, and a node or an arc where one terminal's out-region
// meets another's in-region is a route between them. Arcs may cost
// differently each way, so each direction is a link of its own.
#include <cstddef>
#include <utility>
#include <vector>

#include "core/host_pages.h"
#include "solve/flow/loop_network.h"
#include "solve/flow/network_paths.h"

struct terminal_link {
  int from = 0, to = 0;  // terminal indices
  long long cost = 0;
  // boundary_arc: the arc; meeting_node: the node; own_path: its index into
  // terminal_links::own_paths.
  int via_arc = -1;
  enum route_kind : int {
    boundary_arc,   // out of from's out-region, across via_arc, into to's in-region
    meeting_node,   // out of from's out-region to via_arc, a node in both, and on into to's in-region
    own_path,       // the codes of its arcs, each taken from `from` towards `to`, in
                    // path_codes over own_paths[via_arc] (their order does not matter)
    into_ground,    // along the shortest path from from's node into the ground
    out_of_ground,  // along the shortest path from the ground to to's node
  } kind = own_path;
};

struct terminal_links {
  // In huge pages where they are large, as the network's own arrays are:
  // at 10,000 terminals and more, faulting them in a page of 4 KiB at a time
  // cost as much as making them.
  host_vector<terminal_link> links;
  host_vector<int> path_codes;
  std::vector<std::pair<size_t, size_t>> own_paths;  // [begin, end) in path_codes of each link of its own path

  // A link along the codes path_codes[begin, end).
  void add_own_path(int from, int to, long long cost, size_t begin, size_t end) {
    terminal_link link;
    link.from = from, link.to = to, link.cost = cost, link.kind = terminal_link::own_path;
    link.via_arc = static_cast<int>(own_paths.size());
    own_paths.push_back({begin, end});
    links.push_back(link);
  }
};

// The links between terminals whose regions touch, out_regions and
// in_regions grown from every terminal at 0 (out of them, and into them),
// their labels both narrow or both wide.
// These are the pairs an optimal flow uses almost always; the pricing adds
// any other. With threads of 2 or more the nodes are passed in parts side by
// side; the links, their order and their routes are those of one pass.
void add_region_links(const loop_network& net, const network_paths& out_regions, const network_paths& in_regions,
                      int terminals, int threads, terminal_links* out);

// Links for the terminals whose regions gave none the way their supply must
// go: terminal t sits at terminal_node[t] with supply[t]. Returns how many.
int add_missing_links(const loop_network& net, const std::vector<int>& terminal_node,
                      const std::vector<long long>& supply, const network_paths& out_regions,
                      const network_paths& in_regions, terminal_links* links);
