#include "solve/flow/network_flow.h"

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
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "solve/flow/lowest_bit.h"
#include "solve/flow/network_paths.h"
#include "solve/flow/side_by_side.h"

namespace {

// Flows solved before giving up on pricing every pair non-negative.
const int kMaxPricingRounds = 1000;

// After the first round, links between cells take part in a solve only
// where they are priced within this many times the costliest arc of tight
// (see solve_network_flow), once there are this many of them. Within 1 to 4
// the noisy maps with many terminals were faster than with every link and
// alike among themselves; within 0.5, maps with few terminals needed more
// rounds (docs/performance.md).
const long long kNearlyTight = 2;
const size_t kSubsetFrom = 4096;

// From this fraction of the network's nodes holding a residue on, the flow
// is solved over the whole network, not over links between residues, which
// are then about as many as the network's arcs and need more solves: the
// two took about as long at this fraction on a noisy tilt, and links lost
// ever more beyond it (docs/performance.md).
const double kDenseResidues = 0.15;

// A candidate way from one terminal of the network (a node with a supply,
// or the ground) to another: its cost, and the path through the network
// that carries it, either across a boundary arc from the cell of paths out
// of `from` to the cell of paths into `to`, or as arcs of its own. Arcs may
// cost differently each way, so each direction is a link of its own.
struct terminal_link {
  int from = 0, to = 0;  // terminal indices
  long long cost = 0;
  // boundary_arc: the arc; meeting_node: the node; own_path: its index into
  // terminal_links::own_paths.
  int via_arc = -1;
  enum way_kind : int {
    boundary_arc,   // out of from's out-cell, across via_arc, into to's in-cell
    meeting_node,   // out of from's out-cell to via_arc, a node in both, and on into to's in-cell
    own_path,       // the codes of its arcs, each taken from `from` towards `to`, in
                    // path_codes over own_paths[via_arc] (their order does not matter)
    into_ground,    // along the shortest path from from's node into the ground
    out_of_ground,  // along the shortest path from the ground to to's node
  } way = own_path;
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
    link.from = from, link.to = to, link.cost = cost, link.way = terminal_link::own_path;
    link.via_arc = static_cast<int>(own_paths.size());
    own_paths.push_back({begin, end});
    links.push_back(link);
  }
};

// The pairs of terminals a pass over some of the network's nodes found a
// way between, in the order found, each with the cheapest way it found.
// Each terminal keeps the partners it has links to in two cache lines of its
// own, and a pair found in none goes to a table of the rest. Terminals are
// numbered in raster order, and so are the links as a pass finds them, so
// the lines and the links read at any moment are those of the few rows being
// passed: a table keyed by the pair, at 10,000 terminals, missed the cache on
// most looks and took three quarters of the pass. With room for 8 partners,
// a fifth of the looks on a noisy tilt went on to the table; 16 spare most
// of them.
class cell_link_finder {
 public:
  // As links of the flow, so that the first part's become its links as they are.
  host_vector<terminal_link> found;

  cell_link_finder(int terminals, size_t expected_links) {
    partner_line empty;
    std::fill(empty.to, empty.to + kPartners, -1);
    partners_.assign(static_cast<size_t>(terminals), empty);
    found.reserve(expected_links);
  }

  // The index into found of the pair's link, made where it is new. The line
  // is searched whole, into masks without branches: a search that stopped
  // at the match ran for a length that varied from look to look, and its
  // end was mispredicted on most.
  int link_of(int from, int to) {
    partner_line& line = partners_[static_cast<size_t>(from)];
    unsigned match = 0, free = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Four partners a compare: the compiler left the loop below scalar, 32
    // compares and shifts a look.
    const __m128i key = _mm_set1_epi32(to), none = _mm_setzero_si128();
    for (int k = 0; k < kPartners; k += 4) {
      const __m128i partners = _mm_load_si128(reinterpret_cast<const __m128i*>(line.to + k));
      match |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(partners, key)))) << k;
      free |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(partners, none)))) << k;
    }
#else
    for (int k = 0; k < kPartners; ++k) {
      match |= static_cast<unsigned>(line.to[k] == to) << k;
      free |= static_cast<unsigned>(line.to[k] < 0) << k;
    }
#endif
    if (match != 0) return line.link[lowest_bit(match)];
    if (free != 0) {
      const int k = lowest_bit(free);
      line.to[k] = to;
      return line.link[k] = new_link(from, to);
    }
    const auto [place, added] = more_partners_.try_emplace((static_cast<long long>(from) << 32) | to, -1);
    if (added) place->second = new_link(from, to);
    return place->second;
  }

  // A way of the given cost for link k; the first of the cheapest is kept.
  void offer(int k, long long cost, int via, int meeting) {
    terminal_link& link = found[static_cast<size_t>(k)];
    if (cost < link.cost)
      link.cost = cost, link.via_arc = via, link.way = meeting ? terminal_link::meeting_node : terminal_link::boundary_arc;
  }

 private:
  static const int kPartners = 16;
  struct alignas(64) partner_line {  // 128 bytes
    int to[kPartners];    // -1 where free; filled in order
    int link[kPartners];
  };
  int new_link(int from, int to) {
    terminal_link link;
    link.from = from, link.to = to, link.cost = std::numeric_limits<long long>::max(), link.way = terminal_link::boundary_arc;
    found.push_back(link);
    return static_cast<int>(found.size() - 1);
  }
  host_vector<partner_line> partners_;
  std::unordered_map<long long, int> more_partners_;
};

#if defined(__SSE2__) || defined(_M_X64)
// The origins of four records side by side, each its third int.
inline __m128i origins_of_four(const network_paths::node_path* p) {
  static_assert(sizeof(network_paths::node_path) == 16 && offsetof(network_paths::node_path, origin) == 8,
                "a record is a label of 8 bytes, then its origin");
  const __m128i* const q = reinterpret_cast<const __m128i*>(p);
  const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1), c = _mm_loadu_si128(q + 2),
                d = _mm_loadu_si128(q + 3);
  return _mm_unpacklo_epi64(_mm_unpackhi_epi32(a, b), _mm_unpackhi_epi32(c, d));
}
#endif

// The ways between cells that nodes [begin, end) give: a node's own, where
// it lies in one terminal's out-cell and another's in-cell, and each arc's
// from it into another terminal's in-cell.
void find_cell_links(const loop_network& net, const network_paths& out_cells, const network_paths& in_cells,
                     int begin, int end, cell_link_finder* finder) {
  // The way at u itself, where from's out-cell meets to's in-cell, or
  // across arc a of u.
  const auto look = [&](const network_paths::node_path& x, int u, int a, int v, bool meeting) {
    const network_paths::node_path& y = in_cells.at[v];
    const long long cost = x.dist + (meeting ? 0 : net.arcs[a].cost) + y.dist;
    finder->offer(finder->link_of(x.origin, y.origin), cost, meeting ? u : a, meeting);
  };
  // A way across arc u -> v is no cheaper than the meeting at u where v's
  // in-cell is u's too, or at v where v's out-cell is u's: only arcs across
  // both kinds of boundary need a look of their own.
  // The looks loop u wants, in bit k + 1 across its arc k (up, down, left,
  // right, to heads[k + 1]) and in bit 0 at u itself: its tests first, into
  // a mask without branches, since most of a map's loops lie inside both
  // their cells, where every test fails, and at the cells' edges the
  // tests' outcomes are too mixed to predict.
  const auto looks_of_loop = [&](int u, const int* heads, unsigned wanted) {
    const network_paths::node_path& x = out_cells.at[u];
    for (; wanted != 0; wanted &= wanted - 1) {
      const int k = lowest_bit(wanted);
      look(x, u, net.first_arc(u) + k - 1, heads[k], k == 0);
    }
  };
  const auto visit = [&](int u) {
    const network_paths::node_path& x = out_cells.at[u];
    if (x.origin < 0) return;
    const int in_here = in_cells.at[u].origin, first = net.first_arc(u), last = net.first_arc(u + 1);
    if (net.single_loop[u]) {
      int heads[5];
      heads[0] = u;
      for (int k = 0; k < 4; ++k) heads[k + 1] = net.head(first + k);
      unsigned wanted = (in_here >= 0) & (in_here != x.origin);
      for (int k = 0; k < 4; ++k) {
        const int v = heads[k + 1], origin = in_cells.at[v].origin;
        wanted |= static_cast<unsigned>((origin >= 0) & (origin != x.origin) & (origin != in_here) &
                                        (out_cells.at[v].origin != x.origin))
                  << (k + 1);
      }
      looks_of_loop(u, heads, wanted);
      return;
    }
    for (int a = first - 1; a < last; ++a) {
      // a before u's first arc: u itself
      const bool meeting = a < first;
      const int v = meeting ? u : net.head(a);
      const int origin = in_cells.at[v].origin;
      if (origin < 0 || x.origin == origin) continue;
      if (!meeting && (origin == in_here || out_cells.at[v].origin == x.origin)) continue;
      look(x, u, a, v, meeting);
    }
  };
  // On the grid, four loops of its inside at a time, their tests four to an
  // instruction, and their looks then in the order of the loops; the
  // loops' column is kept as the pass goes. Loops at the border, where an
  // arc leads to the ground, are visited one at a time.
  const bool grid = net.grid_arcs > 0;
  const int loop_cols = net.cols - 1;
  int column = grid ? begin % loop_cols : 0;
  for (int u = begin; u < end;) {
#if defined(__SSE2__) || defined(_M_X64)
    if (grid && u + 4 <= end && column >= 1 && column + 4 < loop_cols && u >= loop_cols &&
        u + 4 + loop_cols <= net.ground) {
      const network_paths::node_path* const out = out_cells.at.data() + u;
      const network_paths::node_path* const in = in_cells.at.data() + u;
      const __m128i none = _mm_set1_epi32(-1), from = origins_of_four(out), in_here = origins_of_four(in);
      __m128i wanted = _mm_and_si128(_mm_andnot_si128(_mm_cmpeq_epi32(in_here, from), _mm_cmpgt_epi32(in_here, none)),
                                     _mm_set1_epi32(1));
      const int offsets[4] = {-loop_cols, loop_cols, -1, 1};
      for (int k = 0; k < 4; ++k) {
        const __m128i into = origins_of_four(in + offsets[k]), out_of = origins_of_four(out + offsets[k]);
        __m128i test = _mm_andnot_si128(_mm_cmpeq_epi32(into, from), _mm_cmpgt_epi32(into, none));
        test = _mm_andnot_si128(_mm_cmpeq_epi32(into, in_here), test);
        test = _mm_andnot_si128(_mm_cmpeq_epi32(out_of, from), test);
        wanted = _mm_or_si128(wanted, _mm_and_si128(test, _mm_set1_epi32(2 << k)));
      }
      wanted = _mm_and_si128(wanted, _mm_cmpgt_epi32(from, none));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(wanted, _mm_setzero_si128())) != 0xFFFF) {
        alignas(16) int masks[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(masks), wanted);
        for (int j = 0; j < 4; ++j) {
          if (masks[j] == 0) continue;
          const int v = u + j, heads[5] = {v, v - loop_cols, v + loop_cols, v - 1, v + 1};
          looks_of_loop(v, heads, static_cast<unsigned>(masks[j]));
        }
      }
      u += 4, column += 4;
      continue;
    }
#endif
    visit(u);
    ++u, column = column + 1 == loop_cols ? 0 : column + 1;
  }
}

// From this many nodes on, with threads to spare, the pass over them runs
// in parts side by side, at most kCellLinkParts.
const int kCellLinksSplitFrom = 1 << 16;
const int kCellLinkParts = 4;

// The links between the cells of neighbouring terminals: every node joins
// the out-cell of the terminal it is cheapest to reach from, and the
// in-cell of the one it is cheapest to reach; each arc from one terminal's
// out-cell to another's in-cell is a way between them, and each ordered pair
// gets its cheapest. These are the pairs an optimal flow uses almost always;
// the pricing in solve_network_flow adds any other. With threads of 2 or
// more, the bands are passed in parts side by side, each part's links then
// taken into the first part's in the order they were found, part by part,
// each keeping the first of its cheapest ways: the links, their order and
// their ways are those of one pass from the top.
void add_cell_links(const loop_network& net, const network_paths& out_cells, const network_paths& in_cells,
                    int terminals, int threads, terminal_links* out) {
  // About 4.6 links a terminal on every map measured, so that they seldom move.
  const size_t expected = 6 * static_cast<size_t>(terminals);
  const int bands = static_cast<int>(net.band_begin.size()) - 1;
  const int parts = parts_side_by_side(threads, net.nodes >= kCellLinksSplitFrom, kCellLinkParts, bands);
  // Each part's finder made on its part's thread, so that their pages are
  // faulted in side by side. The first part takes in the others' links, so
  // it has room for all.
  std::vector<std::unique_ptr<cell_link_finder>> finders(static_cast<size_t>(parts));
  const auto part_begin = [&](int part) { return part == parts ? net.nodes : net.band_begin[bands * part / parts]; };
  run_parts_side_by_side(threads, parts, [&](int part) {
    finders[part] = std::make_unique<cell_link_finder>(terminals, part == 0 ? expected : expected / parts);
    find_cell_links(net, out_cells, in_cells, part_begin(part), part_begin(part + 1), finders[part].get());
  });
  cell_link_finder& first = *finders[0];
  for (int part = 1; part < parts; ++part)
    for (const terminal_link& link : finders[part]->found)
      first.offer(first.link_of(link.from, link.to), link.cost, link.via_arc, link.way == terminal_link::meeting_node);
  // The first part's links are the links, with room for a link a terminal
  // more, for those the repair and the pricing add: room that is never
  // written is never faulted in, where a link past the end moved every link
  // to a block twice as large, its pages faulted in a fresh process. Nor are
  // they copied into a block of their own, which faulted in as many pages.
  out->links = std::move(first.found);
  if (out->links.capacity() < out->links.size() + static_cast<size_t>(terminals))
    out->links.reserve(out->links.size() + static_cast<size_t>(terminals));
}

// The minimum-cost flow over the links, by LEMON. flow[k] is the flow along
// link k from its `from` to its `to`, potential[t] a dual value of terminal
// t: at the optimum cost + potential[from] - potential[to] >= 0 on every
// link, and = 0 where flow runs. Network simplex finds the
// flow. Its own potentials, from its spanning tree, priced the other pairs
// badly (14 to 287 rounds on maps where 1 to 8 were enough), so the
// potentials are the shortest paths in the residual network from a root
// joined to every terminal at cost 0, by Bellman-Ford: they priced as well as
// capacity scaling's. Capacity scaling itself clears an array the size of its
// graph on each search, one per residue: 0.8 s a solve at 151,000 residues,
// where network simplex and Bellman-Ford take 0.16 s. Returns false without
// an optimum: infeasible where some terminal has no links the way its
// supply must go.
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

enum class link_solve { optimal, infeasible, failed };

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

// With `use`, only the links it marks take part (the flow on the others is
// 0, and the potentials need not price them).
link_solve solve_links(const terminal_links& in, const std::vector<long long>& supply, std::vector<long long>* flow,
                       std::vector<long long>* potential, network_flow_counts* counts,
                       const std::vector<unsigned char>* use = nullptr) {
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

// A flow optimal over every link but those from first_new on, which the
// pricing has just added, and its potentials, mended where those links
// reach: the terminals within kLocalHops links of theirs, of either way,
// are solved again among themselves, with the flow on every other link,
// and so into and out of them, kept. The result is optimal over every link
// where the residual network holds no cycle of negative cost, which
// Bellman-Ford's potentials over every link then prove; should a terminal
// be queued more than kLocalVisits times (the most seen without such a
// cycle was 12), or the terminals reached be more than a terminal in
// kLocalShare, returns false and leaves flow and potential as they were,
// for a solve over the links near tight.
const int kLocalHops = 2;
const int kLocalVisits = 64;
const int kLocalShare = 8;

// The pricing prices only the pairs that can have changed (see
// solve_network_flow) where those terminals are at most one in this many.
const int kNearPricingShare = 8;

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

// The paths that price every ordered pair of `nodes` at `potential`: a
// node reached below its own potential is the end of a path that costs
// less than the potentials allow, a pair priced below zero. That is below
// the largest potential, and paths cost nothing less than 0, so only the
// network's nodes below it need their labels.
void grow_pricing(const loop_network& net, const std::vector<int>& nodes, const std::vector<long long>& potential,
                  bounded_paths* paths) {
  const long long highest = *std::max_element(potential.begin(), potential.end());
  grow_network_paths_below(net, nodes, potential, highest, paths);
}

// The turns that flow f along arc code puts on its gradient, where that is
// not free (flow across a free gradient changes nothing that is summed).
void add_turns(const loop_network& net, int code, long long f, host_vector<int>& turns) {
  if (!net.is_free(arc_gradient(code))) turns[arc_gradient(code)] += static_cast<int>(f * arc_turn(code));
}

// Solves the flow over the whole network of loops by LEMON's network simplex
// with block search and carries it onto the gradients: for maps where
// residues are so dense that links between them would be as many as the
// network's arcs. On pure noise at 480 x 640 with derived costs, each way
// its own, it took 4.8 s, where capacity scaling took 40 s and cost scaling
// more than 100 s; with weights of 1, 2.1-2.3 s against capacity scaling's
// 3.0 s.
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

// Where arcs cost differently each way, a terminal's cells can be closed
// to it: a sink whose neighbours all lie in its own out-cell and in other
// terminals' in-cells has no boundary arc into its in-cell. Such a source
// gets a link out to the in-cell of another terminal, such a sink one in
// from another's out-cell, each found by a search from the terminal that
// stops at the first node of another terminal's cell. The pricing then
// improves on these as on any link. Returns the number of terminals
// repaired.
int add_missing_links(const loop_network& net, const std::vector<int>& terminal_node,
                       const std::vector<long long>& supply, const network_paths& out_cells,
                       const network_paths& in_cells, terminal_links* links) {
  const int terminals = static_cast<int>(terminal_node.size());
  std::vector<unsigned char> has_out(terminals, 0), has_in(terminals, 0);
  for (const terminal_link& link : links->links) has_out[link.from] = has_in[link.to] = 1;
  struct reached {
    long long dist;
    int arc;  // the arc it was reached across, from the node before; -1 at the start
  };
  int repaired = 0;
  for (int t = 0; t < terminals; ++t) {
    const bool out = supply[t] > 0 && !has_out[t], in = supply[t] < 0 && !has_in[t];
    if (!out && !in) continue;
    // Dijkstra from the terminal's node: out along the arcs' costs, or in
    // against them, along the back costs.
    const network_paths& cells = out ? in_cells : out_cells;
    std::unordered_map<int, reached> seen;
    using entry = std::pair<long long, int>;
    std::priority_queue<entry, std::vector<entry>, std::greater<entry>> queue;
    const int start = terminal_node[t];
    seen[start] = {0, -1};
    queue.push({0, start});
    int found = -1;
    while (!queue.empty()) {
      const auto [d, u] = queue.top();
      queue.pop();
      if (d != seen[u].dist) continue;
      if (u != start && cells.at[u].origin >= 0 && cells.at[u].origin != t) {
        found = u;
        break;
      }
      for (int a = net.first_arc(u), end = net.first_arc(u + 1); a < end; ++a) {
        const int v = net.head(a);
        const long long next = d + (out ? net.arcs[a].cost : net.arcs[a].back_cost);
        const auto it = seen.find(v);
        if (it != seen.end() && it->second.dist <= next) continue;
        seen[v] = {next, a};
        queue.push({next, v});
      }
    }
    if (found < 0) continue;  // no other terminal's cell reached: the ground links will join it
    const size_t begin = links->path_codes.size();
    // The search's path, as flow runs: out, along each arc; in, against it.
    for (int u = found; seen[u].arc >= 0;) {
      const int a = seen[u].arc, code = net.code_of(a);
      links->path_codes.push_back(out ? code : code ^ 1);
      u = net.tail(a);
    }
    // And the cell's path: out, into the other terminal, whose in-cell paths
    // run against their codes; in, out of it, along them.
    for (int u = found, code; cells.at[u].pred != -1; links->path_codes.push_back(out ? code ^ 1 : code))
      u = previous_on_path(net, cells.at[u].pred, &code);
    links->add_own_path(out ? t : cells.at[found].origin, out ? cells.at[found].origin : t,
                        seen[found].dist + cells.at[found].dist, begin, links->path_codes.size());
    ++repaired;
  }
  return repaired;
}

}  // namespace

// The loop network's optimal flow decomposes into paths between terminals,
// each no cheaper than the shortest path from its start to its end, so it is
// the optimal flow over links between terminals that cost their shortest
// paths. LEMON solves that flow over a few links, those between
// neighbouring cells; then one growth of shortest paths out of every
// terminal, each starting at its potential, prices every ordered pair of
// terminals at once: a terminal reached below its own potential is the end
// of a link with a negative reduced cost, which is added before solving
// again. When no terminal is reached below its potential, the potentials
// are feasible for every pair, so the flow is optimal for the whole network.
bool solve_network_flow(const loop_network& net, host_vector<int>& turns, network_flow_counts* counts,
                        int threads, flow_potentials* potentials) {
  if (potentials) *potentials = flow_potentials();
  std::vector<int> terminal_node;
  std::vector<long long> supply;
  for (int v = 0; v < net.nodes; ++v)
    if (net.supply[v] != 0 || v == net.ground) terminal_node.push_back(v), supply.push_back(net.supply[v]);
  const int terminals = static_cast<int>(terminal_node.size());
  if (terminals >= kDenseResidues * net.nodes) {
    counts->rounds = 1, counts->whole_network = true;
    return solve_whole_network(net, turns);
  }

  network_paths out_cells, in_cells;
  bounded_paths pricing;
  const std::vector<long long> zero(terminals, 0);
  // Each growth with half the threads.
  const int growth_threads = std::max(1, threads / 2);
  run_side_by_side(
      threads, [&] { grow_network_paths(net, terminal_node, zero, &in_cells, true, growth_threads); },
      [&] { grow_network_paths(net, terminal_node, zero, &out_cells, false, growth_threads); });
  terminal_links links;
  add_cell_links(net, out_cells, in_cells, terminals, threads, &links);
  counts->repaired_terminals = add_missing_links(net, terminal_node, supply, out_cells, in_cells, &links);

  // Should the links still leave terminals that cannot pass on their supply
  // (two sources walled in together link only to each other), links to and
  // from the ground, along the shortest paths between it and every node,
  // join every pair.
  network_paths into_ground, out_of_ground;
  const int ground_terminal =
      static_cast<int>(std::find(terminal_node.begin(), terminal_node.end(), net.ground) - terminal_node.begin());
  bool ground_links = false;
  const auto add_ground_links = [&] {
    const std::vector<int> ground(1, net.ground);
    const std::vector<long long> start(1, 0);
    grow_network_paths(net, ground, start, &into_ground, true);
    grow_network_paths(net, ground, start, &out_of_ground);
    for (int t = 0; t < terminals; ++t) {
      const int v = terminal_node[t];
      if (t == ground_terminal || into_ground.at[v].dist == kUnreached || out_of_ground.at[v].dist == kUnreached)
        continue;
      terminal_link link;
      link.way = terminal_link::into_ground, link.from = t, link.to = ground_terminal;
      link.cost = into_ground.at[v].dist;
      links.links.push_back(link);
      link.way = terminal_link::out_of_ground, link.from = ground_terminal, link.to = t;
      link.cost = out_of_ground.at[v].dist;
      links.links.push_back(link);
    }
    ground_links = counts->ground_links = true;
  };

  // From the second round on, of the links the cells gave, only those the
  // last round's potentials price within kNearlyTight turns of the costliest
  // arc, or that carry flow, take part in the solve: the last flow is still
  // feasible, and the pricing still checks every pair, so the result is
  // optimal all the same, and a pair whose link was left out and is wanted
  // gets one. On a noisy tilt with weights of 1 (28,000 terminals), the
  // second round solved over 16 % of 143,000 links. Links the pricing added
  // always take part: each round's then comes in strictly cheaper than any
  // of its pair's that take part, which is what ends the rounds.
  std::vector<long long> flow, potential;
  std::vector<unsigned char> use;
  size_t cell_links = 0, priced_from = 0;
  // The potentials at the last pricing of every pair, and the terminals it
  // found reached below their potential.
  bool full_priced = false;
  std::vector<long long> priced_potential;
  std::vector<int> priced_below;
  std::vector<int> every_terminal(static_cast<size_t>(terminals));
  std::iota(every_terminal.begin(), every_terminal.end(), 0);
  for (counts->rounds = 1;; ++counts->rounds) {
    // Each round adds links strictly cheaper than any the pair had that took
    // part, so the rounds end; a few have always been enough.
    if (counts->rounds > kMaxPricingRounds) return false;
    const bool subset = counts->rounds > 1 && cell_links >= kSubsetFrom;
    if (subset) {
      const long long slack = kNearlyTight * net.max_cost;
      use.assign(links.links.size(), 1);
      for (size_t k = 0; k < cell_links; ++k) {
        const terminal_link& link = links.links[k];
        use[k] = flow[k] > 0 || link.cost + potential[link.from] - potential[link.to] <= slack;
      }
    }
    // From the second round on, first mended near the links the pricing added.
    const bool mended =
        counts->rounds > 1 && solve_near_new_links(links, supply, priced_from, &flow, &potential, counts);
    link_solve solved =
        mended ? link_solve::optimal : solve_links(links, supply, &flow, &potential, counts, subset ? &use : nullptr);
    if (solved == link_solve::infeasible && !ground_links) {
      add_ground_links();
      solved = solve_links(links, supply, &flow, &potential, counts);
    }
    if (counts->rounds == 1) cell_links = links.links.size();
    if (solved != link_solve::optimal) return false;
    priced_from = links.links.size();
    // A link for a pair priced below zero, along the path the pricing grew
    // to `node` (into its sources: flow runs against each arc walked).
    const auto add_priced_link = [&](int from, int to, long long cost, int node, bool into) {
      const size_t begin = links.path_codes.size();
      for (int pred = pricing.at(node).pred, code; pred != -1;) {
        const int before = previous_on_path(net, pred, &code);
        links.path_codes.push_back(into ? code ^ 1 : code);
        pred = pricing.at(before).pred;
      }
      links.add_own_path(from, to, cost, begin, links.path_codes.size());
    };
    // Every pair out of the terminals `sources`, each at its potential: a
    // link for each terminal reached below its own (into *below, where given).
    // No label from the largest potential on prices a pair below zero.
    const auto price_out_of = [&](const std::vector<int>& sources, std::vector<int>* below) {
      std::vector<int> nodes;
      std::vector<long long> labels;
      for (const int t : sources) nodes.push_back(terminal_node[t]), labels.push_back(potential[t]);
      grow_network_paths_below(net, nodes, labels, *std::max_element(potential.begin(), potential.end()), &pricing);
      for (int t = 0; t < terminals; ++t) {
        const network_paths::node_path reached = pricing.at(terminal_node[t]);
        if (reached.dist >= potential[t]) continue;
        if (below) below->push_back(t);
        const int from = sources[reached.origin];
        add_priced_link(from, t, reached.dist - potential[from], terminal_node[t], false);
      }
    };
    // After a pricing of every pair, and a solve that moved few potentials
    // (a mend near the links it added moved 10 to 132 of 13,400 on noisy
    // sheared steps), only the pairs that can have changed are priced: out
    // of the terminals whose potential moved, and into those and the ones
    // the last pricing found below zero. Every other pair has both
    // potentials as that pricing found them, and its end was priced right
    // from every terminal.
    std::vector<int> moved;
    bool near = false;
    if (counts->rounds > 1 && full_priced) {
      for (int t = 0; t < terminals; ++t)
        if (potential[t] != priced_potential[t]) moved.push_back(t);
      near = (moved.size() + priced_below.size()) * kNearPricingShare <= static_cast<size_t>(terminals);
    }
    if (near) {
      ++counts->local_pricings;
      full_priced = false;
      if (!moved.empty()) price_out_of(moved, nullptr);
      // Into them: from each node, the least of d - potential over the
      // paths into them; a terminal below minus its own potential starts a
      // pair priced below zero.
      std::vector<int> into = moved;
      into.insert(into.end(), priced_below.begin(), priced_below.end());
      std::vector<int> nodes;
      std::vector<long long> labels;
      for (const int t : into) nodes.push_back(terminal_node[t]), labels.push_back(-potential[t]);
      grow_network_paths_below(net, nodes, labels, -*std::min_element(potential.begin(), potential.end()), &pricing,
                               true);
      for (int t = 0; t < terminals; ++t) {
        const network_paths::node_path reached = pricing.at(terminal_node[t]);
        if (reached.dist >= -potential[t]) continue;
        const int to = into[reached.origin];
        add_priced_link(t, to, reached.dist + potential[to], terminal_node[t], true);
      }
    } else {
      full_priced = true;
      priced_potential = potential;
      priced_below.clear();
      price_out_of(every_terminal, &priced_below);
    }
    if (links.links.size() == priced_from) break;
  }

  if (potentials) potentials->node = terminal_node, potentials->potential = potential;

  // Each link's flow, carried along its path.
  const auto carry = [&](int code, long long f) { add_turns(net, code, f, turns); };
  for (size_t k = 0; k < flow.size(); ++k) {
    const long long f = flow[k];
    if (f == 0) continue;
    const terminal_link& link = links.links[k];
    int code;
    switch (link.way) {
      case terminal_link::own_path: {
        const std::pair<size_t, size_t> codes = links.own_paths[static_cast<size_t>(link.via_arc)];
        for (size_t p = codes.first; p < codes.second; ++p) carry(links.path_codes[p], f);
        continue;
      }
      case terminal_link::into_ground:
        for (int u = terminal_node[link.from]; into_ground.at[u].pred != -1; carry(code, -f))
          u = previous_on_path(net, into_ground.at[u].pred, &code);
        continue;
      case terminal_link::out_of_ground:
        for (int u = terminal_node[link.to]; out_of_ground.at[u].pred != -1; carry(code, f))
          u = previous_on_path(net, out_of_ground.at[u].pred, &code);
        continue;
      case terminal_link::meeting_node:
      case terminal_link::boundary_arc:
        break;
    }
    // Out of from's out-cell along its paths, across the boundary, and into
    // to's along the in-cell's paths, which run against their arcs' codes.
    const bool meeting = link.way == terminal_link::meeting_node;
    for (int u = meeting ? link.via_arc : net.tail(link.via_arc); out_cells.at[u].pred != -1; carry(code, f))
      u = previous_on_path(net, out_cells.at[u].pred, &code);
    if (!meeting) carry(net.code_of(link.via_arc), f);
    for (int u = meeting ? link.via_arc : net.head(link.via_arc); in_cells.at[u].pred != -1; carry(code, -f))
      u = previous_on_path(net, in_cells.at[u].pred, &code);
  }
  return true;
}

bool flow_cost_bound(const loop_network& net, const flow_potentials& potentials, long long* bound) {
  if (potentials.node.empty()) return false;
  bounded_paths reached;
  grow_pricing(net, potentials.node, potentials.potential, &reached);
  long long total = 0;
  for (size_t t = 0; t < potentials.node.size(); ++t) {
    const int v = potentials.node[t];
    if (reached.dist(v) < potentials.potential[t]) return false;
    total -= net.supply[v] * potentials.potential[t];
  }
  *bound = total;
  return true;
}
