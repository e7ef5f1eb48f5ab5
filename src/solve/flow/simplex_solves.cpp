#include "solve/flow/simplex_solves.h"

// LEMON's graph fills its vectors from structs GCC cannot see are set.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <lemon/network_simplex.h>
#include <lemon/smart_graph.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// The potentials of a flow over the links taking[]: the shortest paths in
// its residual network (every link at its cost, and against its flow at
// minus its cost) from a root joined to every terminal at cost 0, so that
// every terminal starts at 0. By Bellman-Ford with a queue: a terminal is
// looked at again only when its label fell. Returns false on a cycle of
// negative cost, where the flow was not optimal. Over adjacency arrays of
// its own: LEMON's graph and its Bellman-Ford took a third of a solve, most
// of it to allocate and link its graph.
bool residual_potentials(const terminal_links& in, const std::vector<int>& taking, const std::vector<long long>& flow,
                         int terminals, std::vector<long long>* potential, int most_visits = 0) {
  // A terminal queued more than this many times lies on a cycle of negative
  // cost, or, below `terminals`, is taken to.
  const int visits = most_visits > 0 ? std::min(most_visits, terminals) : terminals;
  std::vector<int> first(static_cast<size_t>(terminals) + 1, 0);
  for (const int k : taking) {
    const terminal_link& link = in.links[k];
    ++first[link.from + 1];
    if (flow[k] > 0) ++first[link.to + 1];
  }
  for (int t = 0; t < terminals; ++t) first[t + 1] += first[t];
  struct residual_arc {
    int head;
    long long cost;
  };
  std::vector<residual_arc> arcs(static_cast<size_t>(first[terminals]));
  std::vector<int> next(first.begin(), first.end() - 1);
  for (const int k : taking) {
    const terminal_link& link = in.links[k];
    arcs[next[link.from]++] = {link.to, link.cost};
    if (flow[k] > 0) arcs[next[link.to]++] = {link.from, -link.cost};
  }
  std::vector<long long>& dist = *potential;
  dist.assign(terminals, 0);
  // A ring of the terminals queued, each at most once; a terminal queued
  // more than `terminals` times lies on a cycle of negative cost.
  const size_t ring = static_cast<size_t>(terminals);
  std::vector<int> queue(ring), times(ring, 1);
  std::vector<unsigned char> queued(ring, 1);
  for (int t = 0; t < terminals; ++t) queue[t] = t;
  size_t front = 0, size = ring;
  while (size > 0) {
    const int u = queue[front];
    front = (front + 1) % ring, --size;
    queued[u] = 0;
    for (int a = first[u]; a < first[u + 1]; ++a) {
      const residual_arc& arc = arcs[a];
      const long long d = dist[u] + arc.cost;
      if (d >= dist[arc.head]) continue;
      dist[arc.head] = d;
      if (queued[arc.head]) continue;
      if (++times[arc.head] > visits) return false;
      queued[arc.head] = 1;
      queue[(front + size) % ring] = arc.head;
      ++size;
    }
  }
  return true;
}

// Whether network simplex may count in 32 bits over the links `taking`. Its
// potentials are each 0 or its artificial arcs' cost (half the largest
// number, plus 1) at the start, and then move by the costs along paths of
// its tree, at most one link a terminal; with those paths below 2^28, no
// reduced cost leaves the 32 bits. Costs, supplies and flows of half the
// size make a faster solve: its arrays are faulted in and read in half the
// pages.
bool fits_narrow_numbers(long long costliest, const std::vector<long long>& supply) {
  const long long limit = 1ll << 28;
  long long sent = 0;
  for (const long long s : supply) sent += s > 0 ? s : 0;
  return (costliest + 1) * (static_cast<long long>(supply.size()) + 1) < limit && sent < limit;
}

// LEMON's network simplex over `arcs` arcs between as many nodes as supply
// holds: arc j, from arc_from(j) to arc_to(j) at arc_cost(j), takes
// (*flow)[j].
template <class From, class To, class Cost>
link_solve network_simplex(size_t arcs, From arc_from, To arc_to, Cost arc_cost, const std::vector<long long>& supply,
                           std::vector<long long>* flow, network_flow_counts* counts) {
  using graph = lemon::SmartDigraph;
  const int nodes = static_cast<int>(supply.size());
  graph network;
  network.reserveNode(nodes);
  network.reserveArc(static_cast<int>(arcs));
  for (int t = 0; t < nodes; ++t) network.addNode();
  long long costliest = 0;
  for (size_t j = 0; j < arcs; ++j) {
    network.addArc(network.nodeFromId(arc_from(j)), network.nodeFromId(arc_to(j)));
    costliest = std::max(costliest, arc_cost(j));
  }
  const bool narrow = fits_narrow_numbers(costliest, supply);
  if (!narrow) ++counts->wide_solves;
  const auto run = [&](auto zero) -> link_solve {
    using number = decltype(zero);  // of the costs, the supplies and the flows
    graph::ArcMap<number> cost(network);
    graph::NodeMap<number> node_supply(network);
    for (int t = 0; t < nodes; ++t) node_supply[network.nodeFromId(t)] = static_cast<number>(supply[t]);
    for (size_t j = 0; j < arcs; ++j) cost[network.arcFromId(static_cast<int>(j))] = static_cast<number>(arc_cost(j));
    lemon::NetworkSimplex<graph, number, number> solver(network);
    solver.costMap(cost).supplyMap(node_supply);
    // Candidate lists measured faster than block search on the maps with
    // most residues and alike elsewhere.
    const auto result = solver.run(solver.CANDIDATE_LIST);
    if (result == solver.INFEASIBLE) return link_solve::infeasible;
    if (result != solver.OPTIMAL) return link_solve::failed;
    flow->resize(arcs);
    for (size_t j = 0; j < arcs; ++j) (*flow)[j] = solver.flow(network.arcFromId(static_cast<int>(j)));
    return link_solve::optimal;
  };
  return narrow ? run(0) : run(0ll);
}

}  // namespace

// Network simplex finds the flow. Its own potentials, from its spanning
// tree, priced the other pairs badly, needing many more rounds; those of
// residual_potentials price as well as capacity scaling's, which is itself
// slower here: it clears an array the size of its graph on each search, one
// per residue (docs/flow-solver.md).
link_solve solve_links(const terminal_links& in, const std::vector<long long>& supply, std::vector<long long>* flow,
                       std::vector<long long>* potential, network_flow_counts* counts,
                       const std::vector<unsigned char>* use) {
  const int terminals = static_cast<int>(supply.size());
  // Arc j of the network is link taking[j].
  std::vector<int> taking;
  taking.reserve(in.links.size());
  for (size_t k = 0; k < in.links.size(); ++k)
    if (!use || (*use)[k]) taking.push_back(static_cast<int>(k));
  std::vector<long long> taken;
  const link_solve solved = network_simplex(
      taking.size(), [&](size_t j) { return in.links[taking[j]].from; },
      [&](size_t j) { return in.links[taking[j]].to; }, [&](size_t j) { return in.links[taking[j]].cost; }, supply,
      &taken, counts);
  if (solved != link_solve::optimal) return solved;
  flow->assign(in.links.size(), 0);
  for (size_t j = 0; j < taking.size(); ++j) (*flow)[taking[j]] = taken[j];
  if (!residual_potentials(in, taking, *flow, terminals, potential)) return link_solve::failed;
  return link_solve::optimal;
}

// The terminals within kLocalHops links of the new links' ends, of either
// way, are solved again among themselves, with the flow on every other
// link, and so into and out of them, kept. The result is optimal over every
// link where the residual network holds no cycle of negative cost, which
// Bellman-Ford's potentials over every link then prove. The mend is given
// up where a terminal is queued more than kLocalVisits times (the most seen
// without such a cycle was 12), or more than a terminal in kLocalShare is
// reached.
const int kLocalHops = 2;
const int kLocalVisits = 64;
const int kLocalShare = 8;

bool solve_near_new_links(const terminal_links& in, const std::vector<long long>& supply, size_t first_new,
                          std::vector<long long>* flow, std::vector<long long>* potential,
                          network_flow_counts* counts) {
  const int terminals = static_cast<int>(supply.size());
  const size_t links = in.links.size();
  // The terminals reached, hop by hop over the links either way.
  std::vector<int> local(static_cast<size_t>(terminals), -1);  // index among the reached, or -1
  std::vector<int> reached;
  const auto reach = [&](int t) {
    if (local[t] < 0) local[t] = static_cast<int>(reached.size()), reached.push_back(t);
  };
  for (size_t k = first_new; k < links; ++k) reach(in.links[k].from), reach(in.links[k].to);
  const auto too_many = [&] { return reached.size() * kLocalShare > static_cast<size_t>(terminals); };
  if (too_many()) return false;
  for (int hop = 0; hop < kLocalHops; ++hop) {
    const size_t before = reached.size();
    std::vector<unsigned char> was(local.size());
    for (int t = 0; t < terminals; ++t) was[t] = local[t] >= 0;
    for (size_t k = 0; k < links; ++k) {
      const terminal_link& link = in.links[k];
      if (was[link.from]) reach(link.to);
      if (was[link.to]) reach(link.from);
    }
    if (reached.size() == before) break;
    if (too_many()) return false;
  }
  // The links among them, and their supplies less the flow kept on links
  // into and out of them.
  std::vector<int> inside;
  std::vector<long long> local_supply(reached.size());
  for (size_t j = 0; j < reached.size(); ++j) local_supply[j] = supply[reached[j]];
  for (size_t k = 0; k < links; ++k) {
    const terminal_link& link = in.links[k];
    const int from = local[link.from], to = local[link.to];
    if (from >= 0 && to >= 0) {
      inside.push_back(static_cast<int>(k));
      continue;
    }
    const long long f = k < flow->size() ? (*flow)[k] : 0;
    if (f == 0) continue;
    if (from >= 0) local_supply[from] -= f;
    if (to >= 0) local_supply[to] += f;
  }
  std::vector<long long> taken;
  const link_solve solved = network_simplex(
      inside.size(), [&](size_t j) { return local[in.links[inside[j]].from]; },
      [&](size_t j) { return local[in.links[inside[j]].to]; }, [&](size_t j) { return in.links[inside[j]].cost; },
      local_supply, &taken, counts);
  if (solved != link_solve::optimal) return false;
  std::vector<long long> mended = *flow;
  mended.resize(links, 0);
  for (size_t j = 0; j < inside.size(); ++j) mended[inside[j]] = taken[j];
  std::vector<int> every(links);
  for (size_t k = 0; k < links; ++k) every[k] = static_cast<int>(k);
  std::vector<long long> mended_potential;
  if (!residual_potentials(in, every, mended, terminals, &mended_potential, kLocalVisits)) return false;
  flow->swap(mended), potential->swap(mended_potential);
  ++counts->local_solves;
  return true;
}

// By block search, which solved these networks several times faster than
// capacity scaling and cost scaling (docs/flow-solver.md).
bool solve_whole_network(const loop_network& net, host_vector<int>& turns) {
  using graph = lemon::SmartDigraph;
  graph network;
  network.reserveNode(net.nodes);
  network.reserveArc(static_cast<int>(net.arcs.size()));
  for (int v = 0; v < net.nodes; ++v) network.addNode();
  graph::ArcMap<long long> cost(network);
  graph::NodeMap<long long> supply(network);
  for (int u = 0; u < net.nodes; ++u) {
    supply[network.nodeFromId(u)] = net.supply[u];
    for (int a = net.first_arc(u), end = net.first_arc(u + 1); a < end; ++a)
      cost[network.addArc(network.nodeFromId(u), network.nodeFromId(net.head(a)))] = net.arcs[a].cost;
  }
  lemon::NetworkSimplex<graph, long long, long long> solver(network);
  solver.costMap(cost).supplyMap(supply);
  if (solver.run(solver.BLOCK_SEARCH) != solver.OPTIMAL) return false;
  // Arc ids follow the arcs' order, so arc a is LEMON's arc a.
  for (int a = 0; a < static_cast<int>(net.arcs.size()); ++a) {
    const long long f = solver.flow(network.arcFromId(a));
    const int code = net.code_of(a);
    if (f != 0) add_turns(net, code, f, turns);
  }
  return true;
}

