#pragma once
// The minimum-cost flow over the loop network: the whole turns of
// correction of least total cost that leave every loop free of curl. Arcs
// may cost differently each way.
//
// The words of the solver, defined once:
// - terminal: a node with a supply (a residue), or the ground;
// - link: an arc of the reduced network between two terminals, costing a
//   shortest path between them through the loop network (terminal_links.h);
// - out-region and in-region: the nodes cheapest to reach from a terminal,
//   and cheapest to reach it from (its Voronoi regions in the two
//   shortest-path forests grown from every terminal, network_paths.h);
// - potentials: the dual values of a flow over links; the pricing grows
//   shortest paths from every terminal at its potential, and a terminal
//   reached below its own potential ends a pair with negative reduced cost,
//   which becomes a link of the next round (column generation).
// The flow over links is solved by LEMON's network simplex; where residues
// are dense, the flow over the whole network is solved instead.
#include <vector>

#include "core/host_pages.h"
#include "solve/flow/loop_network.h"

struct network_flow_counts {
  int rounds = 0;               // flows solved before every pair of terminals was priced non-negative
  bool whole_network = false;   // residues so dense that the flow was solved over every loop
  int repaired_terminals = 0;   // terminals whose regions gave no link the way their supply must go
  bool ground_links = false;    // links to and from the ground were needed to join every terminal
  int wide_solves = 0;          // solves whose costs were too large for network simplex to count in 32 bits
  int local_solves = 0;         // rounds solved again only near the links the pricing added
  int local_pricings = 0;       // rounds that priced only the pairs whose potentials moved
};

// Dual values of a flow: a potential at each of `node`, in the network's
// cost units, such that every path from one of them to another costs at
// least potential[to] - potential[from].
struct flow_potentials {
  std::vector<int> node;
  std::vector<long long> potential;
};

// Adds the optimal flow to turns (one entry a gradient, numbered as in
// loop_network.h): a unit along an arc adds arc_turn of its code to
// arc_gradient of its code. Empty turns are made, zeroed, only once the
// flow is solved, after the memory of its shortest paths is freed. With threads of 2 or more, the two forests of
// regions grow side by side, each in strips, and the links are found in
// parts; the flow is the same with any threads. Where potentials is given and the flow
// was solved over links, sets them at the terminals (the nodes with a
// supply, and the ground); otherwise leaves them empty. Returns false
// without an optimum.
bool solve_network_flow(const loop_network& net, host_vector<int>& turns, network_flow_counts* counts,
                        int threads = 1, flow_potentials* potentials = nullptr);

// A lower bound on the cost of every flow over net that meets its supplies,
// in its cost units: where `potentials`, which must hold every node with a
// supply, price every path between two of their nodes as flow_potentials
// says in net's own costs, sets *bound to minus the sum of supply times
// potential (weak duality) and returns true; returns false where some path
// costs less.
bool flow_cost_bound(const loop_network& net, const flow_potentials& potentials, long long* bound);
