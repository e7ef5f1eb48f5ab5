#pragma once
// The minimum-cost flow over the loop network: the whole turns of
// correction of least total cost that leave every loop free of curl. Arcs
// may cost differently each way. Solved by LEMON's network simplex over
// links between the terminals (the nodes with a supply, and the ground),
// each costing its shortest path through the network, with every other
// ordered pair of terminals priced by one sweep of shortest paths; or, where
// residues are dense, by LEMON's network simplex over the whole network.
#include "gpu/host_pages.h"
#include "solve/loop_network.h"

struct network_flow_counts {
  int rounds = 0;               // flows solved before every pair of terminals was priced non-negative
  bool whole_network = false;   // residues so dense that the flow was solved over every loop
  int repaired_terminals = 0;   // terminals whose cells gave no link the way their supply must go
  bool ground_links = false;    // links to and from the ground were needed to join every terminal
};

// Adds the optimal flow to turns (one entry a gradient, numbered as in
// loop_network.h): a unit along an arc adds arc_turn of its code to
// arc_gradient of its code. With threads of 2 or more, the two sweeps of
// cells run side by side. Returns false without an optimum.
bool solve_network_flow(const loop_network& net, host_vector<int>& turns, network_flow_counts* counts,
                        int threads = 1);
