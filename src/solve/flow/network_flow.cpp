#include "solve/flow/network_flow.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

#include "core/side_by_side.h"
#include "solve/flow/network_paths.h"
#include "solve/flow/simplex_solves.h"
#include "solve/flow/terminal_links.h"

namespace {

// The turns, one a gradient, zeroed where not yet made: made only once the
// flow is solved, the shortest paths' labels freed by then, so that the two
// are never held at once.
void make_turns(const loop_network& net, host_vector<int>& turns) {
  if (turns.empty()) turns.assign(2 * static_cast<size_t>(net.rows) * net.cols, 0);
}

// Flows solved before giving up on pricing every pair non-negative.
const int kMaxPricingRounds = 1000;

// After the first round, region links take part in a solve only where they
// are priced within this many times the costliest arc of tight, once there
// are this many of them. Within 1 to 4 the noisy maps with many terminals
// were faster than with every link and alike among themselves; within 0.5,
// maps with few terminals needed more rounds (docs/performance.md).
const long long kNearlyTight = 2;
const size_t kSubsetFrom = 4096;

// From this fraction of the network's nodes holding a residue on, the flow
// is solved over the whole network, not over links between residues, which
// are then about as many as the network's arcs and need more solves: the
// two took about as long at this fraction on a noisy tilt, and links lost
// ever more beyond it (docs/performance.md).
const double kDenseResidues = 0.15;

// The pricing prices only the pairs that can have changed
// (price_pairs_that_moved) where those terminals are at most one in this
// many.
const int kNearPricingShare = 8;

// The flow over links between terminals, solved and priced in rounds
// (column generation): each round solves the flow over the links it has,
// then prices every ordered pair of terminals at the flow's potentials by
// shortest paths, and adds a link for each pair priced below zero, until
// none is.
class flow_over_links {
 public:
  flow_over_links(const loop_network& net, std::vector<int> terminal_node, std::vector<long long> supply,
                  network_flow_counts* counts)
      : net_(net),
        terminal_node_(std::move(terminal_node)),
        supply_(std::move(supply)),
        terminals_(static_cast<int>(terminal_node_.size())),
        counts_(counts) {}

  // The first links: between terminals whose Voronoi regions touch, and
  // repairs for terminals whose regions gave none the way their supply must
  // go. The two forests of regions grow side by side, each with half the
  // threads. Their labels are then freed: carrying the flow needs only
  // their paths.
  void find_region_links(int threads) {
    const std::vector<long long> zero(terminals_, 0);
    const int growth_threads = std::max(1, threads / 2);
    run_side_by_side(
        threads, [&] { grow_network_paths(net_, terminal_node_, zero, &in_regions_, true, growth_threads); },
        [&] { grow_network_paths(net_, terminal_node_, zero, &out_regions_, false, growth_threads); });
    if (in_regions_.narrow.empty() != out_regions_.narrow.empty()) in_regions_.widen(), out_regions_.widen();
    add_region_links(net_, out_regions_, in_regions_, terminals_, threads, &links_);
    counts_->repaired_terminals = add_missing_links(net_, terminal_node_, supply_, out_regions_, in_regions_, &links_);
    in_regions_.release_labels(), out_regions_.release_labels();
  }

  // Rounds of solve and pricing; false where no optimum was found.
  bool solve_until_every_pair_priced() {
    for (counts_->rounds = 1;; ++counts_->rounds) {
      // Each round adds links strictly cheaper than any of their pair's
      // that took part, so the rounds end; a few have always been enough.
      if (counts_->rounds > kMaxPricingRounds) return false;
      if (!solve_round()) return false;
      if (!price_round()) return true;
    }
  }

  void potentials(flow_potentials* out) const { out->node = terminal_node_, out->potential = potential_; }

  // Each link's flow, carried along its path onto the gradients (made
  // where empty).
  void carry_onto(host_vector<int>& turns) const;

 private:
  bool solve_round();
  void mark_links_near_tight();
  void add_ground_links();
  bool price_round();
  void price_every_pair();
  void price_pairs_that_moved(const std::vector<int>& moved);
  void price_out_of(const std::vector<int>& sources, std::vector<int>* below);
  void price_into(const std::vector<int>& targets);
  void add_priced_link(int from, int to, long long cost, int node, bool into);
  void carry_back_along(const network_paths& paths, int node, long long f, host_vector<int>& turns) const;

  const loop_network& net_;
  const std::vector<int> terminal_node_;  // the node of each terminal, in raster order, the ground among them
  const std::vector<long long> supply_;
  const int terminals_;
  network_flow_counts* const counts_;

  network_paths out_regions_, in_regions_;  // shortest-path forests out of and into every terminal at 0
  network_paths into_ground_, out_of_ground_;  // of the ground links, where they were needed
  terminal_links links_;
  size_t region_links_ = 0;  // links from the first round: the regions', their repairs, and any ground links
  size_t priced_from_ = 0;   // the first link the last pricing added
  std::vector<long long> flow_, potential_;
  std::vector<unsigned char> use_;  // the links taking part in this round's solve
  bounded_paths pricing_;
  // The potentials at the last pricing of every pair, and the terminals it
  // found reached below their potential.
  bool full_priced_ = false;
  std::vector<long long> priced_potential_;
  std::vector<int> priced_below_;
};

// From the second round on, of the region links only those the last round's
// potentials price within kNearlyTight turns of the costliest arc, or that
// carry flow, take part in the solve: the last flow is still feasible, and
// the pricing still checks every pair, so the result is optimal all the
// same, and a pair whose link was left out and is wanted gets one. Links the
// pricing added always take part: each round's then comes in strictly
// cheaper than any of its pair's that take part, which is what ends the
// rounds.
void flow_over_links::mark_links_near_tight() {
  const long long slack = kNearlyTight * net_.max_cost;
  use_.assign(links_.links.size(), 1);
  for (size_t k = 0; k < region_links_; ++k) {
    const terminal_link& link = links_.links[k];
    use_[k] = flow_[k] > 0 || link.cost + potential_[link.from] - potential_[link.to] <= slack;
  }
}

// The flow and its potentials over this round's links: from the second
// round on, mended near the links the pricing added where that applies,
// else solved over the links near tight. Where the links leave some
// terminal unable to pass on its supply, links to and from the ground join
// every pair, and the solve is made again over every link.
bool flow_over_links::solve_round() {
  const bool later = counts_->rounds > 1;
  const bool subset = later && region_links_ >= kSubsetFrom;
  if (subset) mark_links_near_tight();
  const bool mended = later && solve_near_new_links(links_, supply_, priced_from_, &flow_, &potential_, counts_);
  link_solve solved = link_solve::optimal;
  if (!mended) solved = solve_links(links_, supply_, &flow_, &potential_, counts_, subset ? &use_ : nullptr);
  if (solved == link_solve::infeasible && !counts_->ground_links) {
    add_ground_links();
    solved = solve_links(links_, supply_, &flow_, &potential_, counts_);
  }
  if (!later) region_links_ = links_.links.size();
  priced_from_ = links_.links.size();
  return solved == link_solve::optimal;
}

// Two sources walled in together link only to each other: links to and from
// the ground, along the shortest paths between it and every node, then join
// every pair.
void flow_over_links::add_ground_links() {
  const std::vector<int> ground(1, net_.ground);
  const std::vector<long long> start(1, 0);
  grow_network_paths(net_, ground, start, &into_ground_, true);
  grow_network_paths(net_, ground, start, &out_of_ground_);
  const int ground_terminal =
      static_cast<int>(std::find(terminal_node_.begin(), terminal_node_.end(), net_.ground) - terminal_node_.begin());
  for (int t = 0; t < terminals_; ++t) {
    const int v = terminal_node_[t];
    if (t == ground_terminal || into_ground_.dist(v) == kUnreached || out_of_ground_.dist(v) == kUnreached)
      continue;
    terminal_link link;
    link.kind = terminal_link::into_ground, link.from = t, link.to = ground_terminal;
    link.cost = into_ground_.dist(v);
    links_.links.push_back(link);
    link.kind = terminal_link::out_of_ground, link.from = ground_terminal, link.to = t;
    link.cost = out_of_ground_.dist(v);
    links_.links.push_back(link);
  }
  counts_->ground_links = true;
}

// Prices the pairs at the flow's potentials, every pair or only those that
// can have changed since the last pricing of every pair; returns whether a
// link was added.
bool flow_over_links::price_round() {
  std::vector<int> moved;
  bool near = false;
  if (counts_->rounds > 1 && full_priced_) {
    for (int t = 0; t < terminals_; ++t)
      if (potential_[t] != priced_potential_[t]) moved.push_back(t);
    near = (moved.size() + priced_below_.size()) * kNearPricingShare <= static_cast<size_t>(terminals_);
  }
  if (near)
    price_pairs_that_moved(moved);
  else
    price_every_pair();
  return links_.links.size() != priced_from_;
}

// One growth of shortest paths out of every terminal, each starting at its
// potential, prices every ordered pair at once: a terminal reached below its
// own potential ends a pair priced below zero.
void flow_over_links::price_every_pair() {
  full_priced_ = true;
  priced_potential_ = potential_;
  priced_below_.clear();
  std::vector<int> every_terminal(static_cast<size_t>(terminals_));
  std::iota(every_terminal.begin(), every_terminal.end(), 0);
  price_out_of(every_terminal, &priced_below_);
}

// After a pricing of every pair, and a solve that moved few potentials (a
// mend near the links it added moves few), only the pairs that can have
// changed are priced: out of the terminals whose potential moved, and into
// those and the ones the last pricing found below zero. Every other pair has
// both potentials as that pricing found them, and its end was priced right
// from every terminal.
void flow_over_links::price_pairs_that_moved(const std::vector<int>& moved) {
  ++counts_->local_pricings;
  full_priced_ = false;
  if (!moved.empty()) price_out_of(moved, nullptr);
  std::vector<int> into = moved;
  into.insert(into.end(), priced_below_.begin(), priced_below_.end());
  price_into(into);
}

// Every pair out of the terminals `sources`, each at its potential: a link
// for each terminal reached below its own (into *below, where given). No
// label from the largest potential on prices a pair below zero.
void flow_over_links::price_out_of(const std::vector<int>& sources, std::vector<int>* below) {
  std::vector<int> nodes;
  std::vector<long long> labels;
  for (const int t : sources) nodes.push_back(terminal_node_[t]), labels.push_back(potential_[t]);
  grow_network_paths_below(net_, nodes, labels, *std::max_element(potential_.begin(), potential_.end()), &pricing_);
  for (int t = 0; t < terminals_; ++t) {
    const network_paths::node_path reached = pricing_.at(terminal_node_[t]);
    if (reached.dist >= potential_[t]) continue;
    if (below) below->push_back(t);
    const int from = sources[reached.origin];
    add_priced_link(from, t, reached.dist - potential_[from], terminal_node_[t], false);
  }
}

// Every pair into the terminals `targets`: from each node, the least of
// d - potential over the paths into them; a terminal below minus its own
// potential starts a pair priced below zero.
void flow_over_links::price_into(const std::vector<int>& targets) {
  std::vector<int> nodes;
  std::vector<long long> labels;
  for (const int t : targets) nodes.push_back(terminal_node_[t]), labels.push_back(-potential_[t]);
  grow_network_paths_below(net_, nodes, labels, -*std::min_element(potential_.begin(), potential_.end()), &pricing_,
                           true);
  for (int t = 0; t < terminals_; ++t) {
    const network_paths::node_path reached = pricing_.at(terminal_node_[t]);
    if (reached.dist >= -potential_[t]) continue;
    const int to = targets[reached.origin];
    add_priced_link(t, to, reached.dist + potential_[to], terminal_node_[t], true);
  }
}

// A link for a pair priced below zero, along the path the pricing grew to
// `node` (into its sources: flow runs against each arc walked).
void flow_over_links::add_priced_link(int from, int to, long long cost, int node, bool into) {
  const size_t begin = links_.path_codes.size();
  for (int pred = pricing_.at(node).pred, code; pred != -1;) {
    const int before = previous_on_path(net_, pred, &code);
    links_.path_codes.push_back(into ? code ^ 1 : code);
    pred = pricing_.at(before).pred;
  }
  links_.add_own_path(from, to, cost, begin, links_.path_codes.size());
}

// Flow f from `node` back along its path of `paths` to the path's source,
// each arc's code read from the source's side, so that f runs with the
// codes where it is positive (out of a source) and against them where it is
// negative (into one).
void flow_over_links::carry_back_along(const network_paths& paths, int node, long long f,
                                       host_vector<int>& turns) const {
  for (int u = node, code; paths.pred(u) != -1; add_turns(net_, code, f, turns))
    u = previous_on_path(net_, paths.pred(u), &code);
}

void flow_over_links::carry_onto(host_vector<int>& turns) const {
  make_turns(net_, turns);
  for (size_t k = 0; k < flow_.size(); ++k) {
    const long long f = flow_[k];
    if (f == 0) continue;
    const terminal_link& link = links_.links[k];
    switch (link.kind) {
      case terminal_link::own_path: {
        const std::pair<size_t, size_t> codes = links_.own_paths[static_cast<size_t>(link.via_arc)];
        for (size_t p = codes.first; p < codes.second; ++p) add_turns(net_, links_.path_codes[p], f, turns);
        break;
      }
      case terminal_link::into_ground:
        carry_back_along(into_ground_, terminal_node_[link.from], -f, turns);
        break;
      case terminal_link::out_of_ground:
        carry_back_along(out_of_ground_, terminal_node_[link.to], f, turns);
        break;
      case terminal_link::meeting_node:
        // Out of from's out-region to the meeting node, and on into to's
        // in-region, whose paths run against their arcs' codes.
        carry_back_along(out_regions_, link.via_arc, f, turns);
        carry_back_along(in_regions_, link.via_arc, -f, turns);
        break;
      case terminal_link::boundary_arc:
        carry_back_along(out_regions_, net_.tail(link.via_arc), f, turns);
        add_turns(net_, net_.code_of(link.via_arc), f, turns);
        carry_back_along(in_regions_, net_.head(link.via_arc), -f, turns);
        break;
    }
  }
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

}  // namespace

// The loop network's optimal flow decomposes into paths between terminals,
// each no cheaper than the shortest path from its start to its end, so it is
// the optimal flow over links between terminals that cost their shortest
// paths. When no pair of terminals is priced below zero at a flow's
// potentials, the potentials are feasible for every pair, so the flow is
// optimal for the whole network.
bool solve_network_flow(const loop_network& net, host_vector<int>& turns, network_flow_counts* counts,
                        int threads, flow_potentials* potentials) {
  if (potentials) *potentials = flow_potentials();
  std::vector<int> terminal_node;
  std::vector<long long> supply;
  for (int v = 0; v < net.nodes; ++v)
    if (net.supply[v] != 0 || v == net.ground) terminal_node.push_back(v), supply.push_back(net.supply[v]);
  if (terminal_node.size() >= kDenseResidues * net.nodes) {
    counts->rounds = 1, counts->whole_network = true;
    make_turns(net, turns);
    return solve_whole_network(net, turns);
  }
  flow_over_links flow(net, std::move(terminal_node), std::move(supply), counts);
  flow.find_region_links(threads);
  if (!flow.solve_until_every_pair_priced()) return false;
  if (potentials) flow.potentials(potentials);
  flow.carry_onto(turns);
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
