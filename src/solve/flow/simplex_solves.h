#pragma once
// LEMON's network simplex, over the links between terminals or over the
// whole loop network, and the potentials (dual values) of its flows over
// links, which price the pairs of terminals the links leave out.
#include <cstddef>
#include <vector>

#include "core/host_pages.h"
#include "solve/flow/loop_network.h"
#include "solve/flow/network_flow.h"
#include "solve/flow/terminal_links.h"

enum class link_solve { optimal, infeasible, failed };

// The minimum-cost flow over the links, the terminals' supplies in supply:
// (*flow)[k] is the flow along link k from its `from` to its `to`, and
// (*potential)[t] a dual value of terminal t, such that cost +
// potential[from] - potential[to] >= 0 on every link taking part, = 0 where
// flow runs. With `use`, only the links it marks take part (the flow on the
// others is 0, and the potentials need not price them). infeasible where
// some terminal has no links the way its supply must go.
link_solve solve_links(const terminal_links& in, const std::vector<long long>& supply, std::vector<long long>* flow,
                       std::vector<long long>* potential, network_flow_counts* counts,
                       const std::vector<unsigned char>* use = nullptr);

// From a flow optimal over every link but those from first_new on, which
// the pricing has just added, and its potentials: the flow and potentials
// mended where those links reach, and optimal over every link. Returns
// false, leaving both as they were, where the mend does not apply (too many
// terminals reached, or no proof of optimality): then solve_links over the
// links near tight.
bool solve_near_new_links(const terminal_links& in, const std::vector<long long>& supply, size_t first_new,
                          std::vector<long long>* flow, std::vector<long long>* potential,
                          network_flow_counts* counts);

// The flow over the whole network of loops, added onto turns: for maps
// where residues are so dense that links between them would be as many as
// the network's arcs. Returns false without an optimum.
bool solve_whole_network(const loop_network& net, host_vector<int>& turns);
