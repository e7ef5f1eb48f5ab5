#include "solve/flow/network_paths.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/side_by_side.h"
#include "solve/flow/lowest_bit.h"

namespace {

// A ring of buckets, one per label modulo its size, with a bit per
// non-empty bucket, so that a run of empty labels is skipped in a few word
// operations instead of one step each.
class bucket_ring {
 public:
  explicit bucket_ring(long long size) : size_(size), bucket_(static_cast<size_t>(size)), bits_((size + 63) / 64, 0) {}
  size_t slot(long long label) const { return static_cast<size_t>((label % size_ + size_) % size_); }
  void push(long long label, int v) {
    const size_t s = slot(label);
    bucket_[s].push_back(v);
    bits_[s / 64] |= uint64_t{1} << (s % 64);
  }
  std::vector<int>& at(long long label) { return bucket_[slot(label)]; }
  void clear(long long label) {
    const size_t s = slot(label);
    bucket_[s].clear();
    bits_[s / 64] &= ~(uint64_t{1} << (s % 64));
  }
  // The least label from `from` on whose bucket holds anything; the ring
  // must not be empty.
  long long next(long long from) const {
    const size_t start = slot(from);
    for (size_t step = 0; step <= bits_.size(); ++step) {
      const size_t word = (start / 64 + step) % bits_.size();
      uint64_t bits = bits_[word];
      if (step == 0) bits &= ~uint64_t{0} << (start % 64);
      if (bits == 0) continue;
      const size_t s = word * 64 + static_cast<size_t>(lowest_bit(bits));
      return from + static_cast<long long>((s + size_ - start) % size_);
    }
    return from;  // not reached while the ring holds anything
  }

 private:
  long long size_;
  std::vector<std::vector<int>> bucket_;
  std::vector<uint64_t> bits_;
};

// Whether a label type holds its dist in 32 bits above a base.
template <class Label>
constexpr bool is_narrow() {
  return sizeof(Label::dist) == sizeof(uint32_t);
}

// The stored dist where no source leads.
template <class Label>
constexpr long long unreached_stored() {
  return is_narrow<Label>() ? static_cast<long long>(kNarrowUnreached) : kUnreached;
}

// The label where no source leads.
template <class Label>
constexpr Label unreached_label() {
  return Label{static_cast<decltype(Label::dist)>(unreached_stored<Label>()), -1};
}

// A node's label stored: dist above base. A narrow one that reaches
// kNarrowSpan, past which 32 bits no longer answer as 64 would, sets
// *too_high, and the growth is made again in 64 bits.
template <class Label>
Label stored_label(long long dist_above_base, int origin, std::atomic<bool>* too_high) {
  if (is_narrow<Label>() && dist_above_base >= kNarrowSpan) too_high->store(true, std::memory_order_relaxed);
  return Label{static_cast<decltype(Label::dist)>(dist_above_base), origin};
}

// Every node's pred made -1, in the form the network's paths take.
void start_preds(const loop_network& net, network_paths* paths) {
  paths->loop_step = host_vector<unsigned char>();
  paths->node_pred = host_vector<int>();
  paths->ground = net.ground, paths->ground_pred = -1;
  if (net.is_grid())  // a byte a loop (network_paths::loop_step)
    paths->loop_step.assign(net.nodes, kSourceStep);
  else
    paths->node_pred.assign(net.nodes, -1);
}

// The step of grid loop v for pred: its own arc, or the one across the
// gradient that a neighbour's arc crossed into it, the other way. The
// ground's arc into a border loop crosses one of the loop's gradients the
// other way from the loop's own arc (build_grid_network writes them so).
unsigned char step_of_loop(const loop_network& net, int v, int pred) {
  if (pred == -1) return kSourceStep;
  if (pred >= 0) return static_cast<unsigned char>(pred - 4 * v);
  const int a = -2 - pred;
  if (a < net.grid_arcs) return static_cast<unsigned char>((a & 3) ^ 1);  // reached up from below: its own down arc
  const int code = net.code_of(a) ^ 1;
  int k = 0;
  while (k < 3 && net.code_of(4 * v + k) != code) ++k;
  return static_cast<unsigned char>(k);
}

// Node v's pred set, as previous_on_path takes it.
void set_pred(const loop_network& net, network_paths* paths, int v, int pred) {
  if (paths->loop_step.empty())
    paths->node_pred[v] = pred;
  else if (v == paths->ground)
    paths->ground_pred = pred;
  else
    paths->loop_step[v] = step_of_loop(net, v, pred);
}

// The labels and paths of a growth by buckets over the whole network, one a node.
template <class Label>
struct dense_labels {
  const loop_network* net;
  Label* at;
  network_paths* paths;
  long long base;
  std::atomic<bool>* too_high;
  long long dist(int v) const {
    const long long d = at[v].dist;
    return d == unreached_stored<Label>() ? kUnreached : base + d;
  }
  network_paths::node_path path(int v) const { return {dist(v), at[v].origin, paths->pred(v)}; }
  void set(int v, const network_paths::node_path& path) const {
    at[v] = stored_label<Label>(path.dist - base, path.origin, too_high);
    set_pred(*net, paths, v, path.pred);
  }
};

// The same in bounded_paths.
struct sparse_labels {
  bounded_paths* paths;
  long long dist(int v) const { return paths->dist(v); }
  network_paths::node_path path(int v) const { return paths->at(v); }
  void set(int v, const network_paths::node_path& path) const { paths->set(v, path); }
};

// A node the ring of buckets starts from, with the path it starts with.
struct bucket_seed {
  int node;
  network_paths::node_path path;
};

// Source s at node sources[s] and label labels[s], as seeds of the ring.
std::vector<bucket_seed> seeds_of_sources(const std::vector<int>& sources, const std::vector<long long>& labels) {
  std::vector<bucket_seed> seeds;
  seeds.reserve(sources.size());
  for (size_t s = 0; s < sources.size(); ++s) seeds.push_back({sources[s], {labels[s], static_cast<int>(s), -1}});
  return seeds;
}

// Shortest paths by the ring of buckets from the seeds, each of which takes
// its path where that is cheaper than the label it holds; labels from
// `bound` on are left as they are. Every other label must already be the
// cost of a path and satisfy every arc into its node, as unreached labels
// do. `into`: paths into the sources, where the path grown from u to v is
// flow from v to u, which costs the arc's back cost.
template <class Labels>
void grow_by_buckets(const loop_network& net, std::vector<bucket_seed> seeds, long long bound, bool into,
                     const Labels& at) {
  const loop_network::arc* const arcs = net.arcs.data();

  // Seeds enter in the order of their labels, each when the growth reaches
  // its label, so that every queued label stays within max_cost of the
  // current one and fits the ring. Seeds of the same label keep their order.
  seeds.erase(std::remove_if(seeds.begin(), seeds.end(), [&](const bucket_seed& s) { return s.path.dist >= bound; }),
              seeds.end());
  std::stable_sort(seeds.begin(), seeds.end(),
                   [](const bucket_seed& a, const bucket_seed& b) { return a.path.dist < b.path.dist; });
  bucket_ring ring(static_cast<long long>(net.max_cost) + 1);
  size_t queued = 0, next_seed = 0;
  long long current = 0;
  while (next_seed < seeds.size() || queued > 0) {
    // The next label: the ring's least, or the next seed's if that is less.
    current = queued > 0 ? ring.next(current) : seeds[next_seed].path.dist;
    if (next_seed < seeds.size()) current = std::min(current, seeds[next_seed].path.dist);
    for (; next_seed < seeds.size() && seeds[next_seed].path.dist == current; ++next_seed) {
      const bucket_seed& s = seeds[next_seed];
      if (at.dist(s.node) <= current) continue;
      at.set(s.node, s.path);
      ring.push(current, s.node), ++queued;
    }
    // Arcs of cost 0 add to the bucket being emptied, so it is read by index.
    std::vector<int>& now = ring.at(current);
    for (size_t k = 0; k < now.size(); ++k) {
      const int u = now[k];
      --queued;
      const network_paths::node_path here = at.path(u);
      if (here.dist != current) continue;  // reached more cheaply after it was queued
      const int origin = here.origin;
      for (int a = net.first_arc(u), end = net.first_arc(u + 1); a < end; ++a) {
        const int v = net.head(a);
        const long long d = current + (into ? arcs[a].back_cost : arcs[a].cost);
        if (d >= bound || d >= at.dist(v)) continue;
        at.set(v, {d, origin, -2 - a});
        ring.push(d, v), ++queued;
      }
    }
    ring.clear(current);
  }
}

// Rounds of raster sweeps after which the ring of buckets takes over.
const int kMaxSweepRounds = 12;

// From a source in this many nodes on, a growth is one round of sweeps and
// then the ring of buckets (grow_network_paths).
const size_t kSourcesDenseFrom = 256;

// Such a round runs in kSweepStrips strips of bands side by side, where
// each strip has kStripBandsFrom bands or more.
const int kSweepStrips = 4;
const int kStripBandsFrom = 32;

// On a grid of single loops, a band is also kept as segments of this many
// loops, each swept only where it or a neighbour changed.
const int kSegment = 32;

// Shortest paths by raster sweeps, a label-correcting method: Bellman-Ford's
// passes over the arcs, taken in the order of the grid. To relax arc a of
// node u is to lower u's label to its neighbour's plus the arc's cost where
// that is less; an arc that would lower its node's label is tense, and the
// labels are least once no arc is. `into`: the paths run into the sources
// (paths->into_sources), fixed at compile time, since it picks the cost each
// relaxation reads. Label: network_paths' narrow or wide labels, whose
// dists the sweeps compare as stored, above the paths' base.
template <bool into, class Label>
class raster_sweeps {
 public:
  // From labels that are each the cost of a path from a source (or
  // unreached). one_round: every band is swept in the one round that
  // one_round_* runs, none skipped.
  raster_sweeps(const loop_network& net, network_paths* paths, bool one_round)
      : net_(net),
        at_(paths->labels<Label>().data()),
        paths_(paths),
        loop_step_(paths->loop_step.empty() ? nullptr : paths->loop_step.data()),
        base_(paths->base),
        arcs_(net.arcs.data()),
        one_round_(one_round),
        loop_cols_(net.cols - 1),
        bands_(static_cast<int>(net.band_begin.size()) - 1),
        loop_bands_(bands_ - 1),
        grid_(net.is_grid() && loop_cols_ > 0),
        segments_(grid_ ? (loop_cols_ + kSegment - 1) / kSegment : 0),
        changed_at_(bands_, 0),
        swept_at_(bands_, -1),
        segment_changed_(static_cast<size_t>(segments_) * std::max(loop_bands_, 0), 0),
        segment_swept_(segment_changed_.size(), -1),
        swept_left_to_right_(segments_) {}

  // A network of single loops on the grid, which the one-round modes need.
  bool on_grid() const { return grid_; }
  // Strips of bands a round on the grid is swept in, side by side.
  int strips() const { return grid_ && loop_bands_ >= kSweepStrips * kStripBandsFrom ? kSweepStrips : 1; }

  // Rounds of sweeps down and up until one changes nothing; should they run
  // long, the paths are found again from the sources by the ring of buckets.
  network_sweep_counts rounds_until_settled(const std::vector<int>& sources, const std::vector<long long>& labels);
  // One round on the grid, then the ring of buckets from every tense arc it
  // left.
  network_sweep_counts one_round_then_buckets();
  // The same round in strips() strips side by side, then the ring from every
  // tense arc, across the strips' edges and within.
  network_sweep_counts one_round_in_strips(int threads);

  // Whether a narrow label reached kNarrowSpan, which leaves the paths to
  // be grown again in 64 bits.
  bool too_high() const { return too_high_.load(); }

 private:
  using node_path = network_paths::node_path;
  enum { kUp, kDown, kLeft, kRight };  // a grid loop's arcs, from 4 u

  // Node u takes its neighbour v's label across u's arc a: out of the
  // sources, flow runs from v to u, at the arc's back cost; into them, from
  // u to v, at its cost.
  long long step(int a) const { return into ? arcs_[a].cost : arcs_[a].back_cost; }
  // The best path a node has found so far is a node_path of stored dist.
  // A narrow unreached label plus any step is no less than every label, so
  // only a wide one needs the test.
  template <class L>
  void relax(node_path& best, const L& v, int a) const {
    if (!is_narrow<Label>() && v.dist == kUnreached) return;
    const long long d = static_cast<long long>(v.dist) + step(a);
    if (d < best.dist) best = {d, v.origin, a};
  }
  node_path label_of(int u) const { return {static_cast<long long>(at_[u].dist), at_[u].origin, -1}; }
  // u's label and pred: on the grid, the loops' passes write the step of
  // their own arc straight; every other node's goes through set_pred.
  void store(int u, const node_path& best) {
    at_[u] = stored_label<Label>(best.dist, best.origin, &too_high_);
    if (loop_step_ && u != net_.ground)
      loop_step_[u] = static_cast<unsigned char>(best.pred - 4 * u);
    else
      set_pred(net_, paths_, u, best.pred);
  }
  // Relaxes u's arcs [first, end); returns whether its label fell.
  bool relax_arcs(int u, int first, int end) {
    node_path best = label_of(u);
    for (int a = first; a < end; ++a) relax(best, at_[net_.head(a)], a);
    if (best.dist == static_cast<long long>(at_[u].dist)) return false;
    store(u, best);
    return true;
  }
  bool relax_all(int u) { return relax_arcs(u, net_.first_arc(u), net_.first_arc(u + 1)); }
  // A loop's pass need only look back the way it came: going down, a left to
  // right pass relaxes the arcs up and left, the pass back the arc right;
  // going up, down and left, then right. Every arc is relaxed in each round,
  // so a round without change still proves every label least. Groups of
  // loops and the ground relax all their arcs.
  bool relax_behind(int u, int vertical, int horizontal) {
    const int a = net_.first_arc(u);
    bool changed = false;
    if (vertical >= 0) changed |= relax_arcs(u, a + vertical, a + vertical + 1);
    changed |= relax_arcs(u, a + horizontal, a + horizontal + 1);
    return changed;
  }
  // The loop above or below grid loop u, or the ground beyond the border.
  int above_or_below(int u, int vertical) const {
    const int ground = net_.ground;
    return vertical == kUp ? (u >= loop_cols_ ? u - loop_cols_ : ground)
                           : (u + loop_cols_ < ground ? u + loop_cols_ : ground);
  }

  bool pass_rightwards(int from, int to, int vertical, bool vertical_inside = true);
  bool pass_leftwards(int from, int to);
  bool sweep_segments(int b, int vertical);
  bool sweep_band(int b, bool downwards);
  void sweep_strip(int first, int last, std::vector<bucket_seed>* seeds);

  // Where any of u's arcs [first, end), each to head(a), is tense, u's
  // relaxation over them as a seed of the ring: a test without branches,
  // which nearly every node fails after one round.
  // Its seed is in the ring's terms: dist above 0, not base.
  template <class Head>
  void seed_if_tense(int u, int first, int end, const Head& head, std::vector<bucket_seed>* seeds) const {
    const long long far = unreached_stored<Label>() - std::numeric_limits<turn_cost>::max() - 1;
    const long long here = at_[u].dist;
    bool lower = false;
    for (int a = first; a < end; ++a)
      lower |= std::min(static_cast<long long>(at_[head(a)].dist), far) + step(a) < here;
    if (!lower) return;
    node_path best = label_of(u);
    for (int a = first; a < end; ++a) relax(best, at_[head(a)], a);
    if (best.dist != here) seeds->push_back({u, {base_ + best.dist, best.origin, best.pred}});
  }
  void seed_if_tense(int u, int first, int end, std::vector<bucket_seed>* seeds) const {
    seed_if_tense(u, first, end, [&](int a) { return net_.head(a); }, seeds);
  }
  void seed_tense_in_band(int b, std::vector<bucket_seed>* seeds) const;
  // The ring of buckets from the seeds, which then leaves every label least.
  void settle_by_buckets(std::vector<bucket_seed> seeds) {
    counts_.finished = seeds.size();
    if (!seeds.empty())
      grow_by_buckets(net_, std::move(seeds), kUnreached, into,
                      dense_labels<Label>{&net_, at_, paths_, base_, &too_high_});
  }

  const loop_network& net_;
  Label* const at_;
  network_paths* const paths_;
  unsigned char* const loop_step_;  // the paths' steps on the grid, else null
  const long long base_;
  std::atomic<bool> too_high_{false};
  const loop_network::arc* const arcs_;
  const bool one_round_;
  const int loop_cols_, bands_, loop_bands_;
  const bool grid_;
  const int segments_;
  // A band is swept again only when it or a band beside it changed since its
  // last sweep, or a group or the ground did (their arcs reach any band); a
  // band holding a group or the ground is swept again when anything changed.
  // A band that changed is swept once more itself, for paths that turn
  // within it. The clock orders the changes and the sweeps.
  std::vector<long long> changed_at_, swept_at_;
  long long clock_ = 0, last_change_ = 0, irregular_change_ = 0;
  // The same for the segments of a grid's bands, kSegment loops each: a
  // segment is swept only when it, one beside it in its band, or the one
  // above or below it changed since its last sweep, or the ground did. After
  // the first round most changes are a few paths that turn back, which left
  // nearly every band to be swept whole. A skipped segment's relaxations
  // would change nothing, so the labels and the rounds are those of whole
  // bands.
  std::vector<long long> segment_changed_, segment_swept_;
  std::vector<unsigned char> swept_left_to_right_;
  network_sweep_counts counts_;
};

// A segment's loops [from, to) of the grid, left to right, each relaxed over
// its vertical arc and then its left one, as relax_behind does. Within the
// segment the left neighbour's label, settled just before, is carried from
// the loop before instead of read back from memory, which took the store's
// round trip into the chain from loop to loop; the labels are the same.
// Without vertical_inside the vertical arcs are left out (their heads lie in
// another strip).
template <bool into, class Label>
bool raster_sweeps<into, Label>::pass_rightwards(int from, int to, int vertical, bool vertical_inside) {
  const Label* const at = at_;
  bool changed = false;
  node_path left{unreached_stored<Label>(), -1, -1};
  for (int u = from; u < to; ++u) {
    const int a = 4 * u;
    node_path best = label_of(u);
    const long long before = best.dist;
    if (vertical_inside) relax(best, at[above_or_below(u, vertical)], a + vertical);
    if (u > from)
      relax(best, left, a + kLeft);
    else
      relax(best, at[net_.grid_head(a + kLeft)], a + kLeft);
    if (best.dist != before) store(u, best), changed = true;
    left = best;
  }
  return changed;
}

// And right to left over each loop's right arc.
template <bool into, class Label>
bool raster_sweeps<into, Label>::pass_leftwards(int from, int to) {
  const Label* const at = at_;
  bool changed = false;
  node_path right{unreached_stored<Label>(), -1, -1};
  for (int u = to - 1; u >= from; --u) {
    const int a = 4 * u;
    node_path best = label_of(u);
    const long long before = best.dist;
    if (u + 1 < to)
      relax(best, right, a + kRight);
    else
      relax(best, at[net_.grid_head(a + kRight)], a + kRight);
    if (best.dist != before) store(u, best), changed = true;
    right = best;
  }
  return changed;
}

// Grid band b segment by segment, those that may change.
template <bool into, class Label>
bool raster_sweeps<into, Label>::sweep_segments(int b, int vertical) {
  const int segments = segments_;
  long long* const changed = &segment_changed_[static_cast<size_t>(b) * segments];
  long long* const swept = &segment_swept_[static_cast<size_t>(b) * segments];
  const long long* const above = b > 0 ? changed - segments : nullptr;
  const long long* const below = b + 1 < loop_bands_ ? changed + segments : nullptr;
  const auto wanted = [&](int k) {
    long long since = std::max(changed[k], irregular_change_);
    if (above) since = std::max(since, above[k]);
    if (below) since = std::max(since, below[k]);
    if (k > 0) since = std::max(since, changed[k - 1]);
    if (k + 1 < segments) since = std::max(since, changed[k + 1]);
    // One round sweeps every segment: the tense arcs sought after it are
    // only those its passes may leave.
    return one_round_ || since > swept[k];
  };
  // Segment k holds the band's nodes [begin(k), end(k)).
  const int first = net_.band_begin[b];
  const auto begin = [&](int k) { return first + k * kSegment; };
  const auto end = [&](int k) { return first + std::min(loop_cols_, (k + 1) * kSegment); };
  bool any = false;
  for (int k = 0; k < segments; ++k) {
    swept_left_to_right_[k] = wanted(k);
    if (!swept_left_to_right_[k]) continue;
    swept[k] = ++clock_;
    if (pass_rightwards(begin(k), end(k), vertical)) changed[k] = ++clock_, any = true;
  }
  for (int k = segments - 1; k >= 0; --k) {
    if (!swept_left_to_right_[k] && !wanted(k)) continue;
    if (pass_leftwards(begin(k), end(k))) changed[k] = ++clock_, any = true;
  }
  return any;
}

// Band b left to right and back, where it may change; returns whether it did.
template <bool into, class Label>
bool raster_sweeps<into, Label>::sweep_band(int b, bool downwards) {
  long long since = std::max(changed_at_[b], irregular_change_);
  if (net_.band_irregular[b]) since = std::max(since, last_change_);
  if (b > 0) since = std::max(since, changed_at_[b - 1]);
  if (b + 1 < bands_) since = std::max(since, changed_at_[b + 1]);
  if (!one_round_ && since <= swept_at_[b]) return false;
  swept_at_[b] = ++clock_;
  bool changed = false, irregular = false;
  const int vertical = downwards ? kUp : kDown;
  if (grid_ && b < loop_bands_) {
    changed = sweep_segments(b, vertical);
  } else {
    const auto pass = [&](int u, int v_arc, int h_arc) {
      if (net_.single_loop[u]) {
        changed |= relax_behind(u, v_arc, h_arc);
      } else if (relax_all(u)) {
        changed = irregular = true;
      }
    };
    for (int u = net_.band_begin[b]; u < net_.band_begin[b + 1]; ++u) pass(u, vertical, kLeft);
    for (int u = net_.band_begin[b + 1] - 1; u >= net_.band_begin[b]; --u) pass(u, -1, kRight);
  }
  if (changed) changed_at_[b] = last_change_ = ++clock_;
  if (irregular) irregular_change_ = clock_;
  return changed;
}

template <bool into, class Label>
network_sweep_counts raster_sweeps<into, Label>::rounds_until_settled(const std::vector<int>& sources,
                                                                      const std::vector<long long>& labels) {
  for (bool changed = true; changed;) {
    if (counts_.rounds == kMaxSweepRounds) {
      std::fill_n(at_, net_.nodes, unreached_label<Label>());
      start_preds(net_, paths_);
      grow_by_buckets(net_, seeds_of_sources(sources, labels), kUnreached, into,
                      dense_labels<Label>{&net_, at_, paths_, base_, &too_high_});
      counts_.bucket_fallback = true;
      break;
    }
    ++counts_.rounds;
    changed = false;
    for (int b = 0; b < bands_; ++b) changed |= sweep_band(b, true);
    for (int b = bands_ - 1; b >= 0; --b) changed |= sweep_band(b, false);
  }
  return counts_;
}

// The ground (the last band) is settled first on the way up, and every loop
// then takes from below and beside it after those neighbours last change: a
// loop's arc may be tense only up, where the loop above lowered on the way
// up, or to the ground since the loop's pass down. Those arcs are tested,
// the band below each band swept on the way up while both are in the cache,
// and at the end the top band's and the ground's.
template <bool into, class Label>
network_sweep_counts raster_sweeps<into, Label>::one_round_then_buckets() {
  std::vector<bucket_seed> seeds;
  counts_.rounds = 1;
  for (int b = 0; b < bands_; ++b) sweep_band(b, true);
  for (int b = bands_ - 1; b >= 0; --b) {
    sweep_band(b, false);
    if (b + 1 < loop_bands_)
      for (int u = net_.band_begin[b + 1]; u < net_.band_begin[b + 2]; ++u)
        seed_if_tense(u, 4 * u + kUp, 4 * u + kUp + 1, &seeds);
  }
  for (int u = net_.band_begin[0]; u < net_.band_begin[1]; ++u) seed_if_tense(u, 4 * u, 4 * u + 4, &seeds);
  seed_if_tense(net_.ground, net_.first_arc(net_.ground), net_.first_arc(net_.ground + 1), &seeds);
  settle_by_buckets(std::move(seeds));
  return counts_;
}

// Every arc of band b's loops tested, the heads of those inside the map a
// row and a column away.
template <bool into, class Label>
void raster_sweeps<into, Label>::seed_tense_in_band(int b, std::vector<bucket_seed>* seeds) const {
  const int loop_cols = loop_cols_;
  const int offsets[4] = {-loop_cols, loop_cols, -1, 1};  // kUp, kDown, kLeft, kRight
  const bool inside_rows = b > 0 && b + 1 < loop_bands_;
  for (int u = net_.band_begin[b], c = 0; u < net_.band_begin[b + 1]; ++u, ++c) {
    if (inside_rows && c > 0 && c + 1 < loop_cols) {
      seed_if_tense(u, 4 * u, 4 * u + 4, [&](int a) { return u + offsets[a & 3]; }, seeds);
    } else {
      seed_if_tense(u, 4 * u, 4 * u + 4, seeds);
    }
  }
}

// The bands [first, last) swept down and up as one round on their own: a
// strip reads no label of another, nor writes the ground's, so its first
// band on the way down and its last on the way up leave out their arcs into
// the next strip. Its bands but the first and the last are tested for tense
// arcs as it goes back up, each once the band above is swept, while both
// are in the cache.
template <bool into, class Label>
void raster_sweeps<into, Label>::sweep_strip(int first, int last, std::vector<bucket_seed>* seeds) {
  const auto sweep = [&](int b, int vertical, bool vertical_inside) {
    pass_rightwards(net_.band_begin[b], net_.band_begin[b + 1], vertical, vertical_inside);
    pass_leftwards(net_.band_begin[b], net_.band_begin[b + 1]);
  };
  for (int b = first; b < last; ++b) sweep(b, kUp, b > first || b == 0);
  for (int b = last - 1; b >= first; --b) {
    sweep(b, kDown, b + 1 < last || b + 1 == loop_bands_);
    if (b + 1 < last - 1) seed_tense_in_band(b + 1, seeds);
  }
}

// The strips side by side, then their edge bands and the ground tested for
// tense arcs, and the ring from all of them: every label is then least, as
// after one round of the whole network (every label is the cost of a path,
// and every arc not out of a node the ring settled was relaxed before it
// began). The strips are as many whatever the threads, so that the paths
// are the same with any.
template <bool into, class Label>
network_sweep_counts raster_sweeps<into, Label>::one_round_in_strips(int threads) {
  const int strips = this->strips();
  const auto band_of_strip = [&](int strip) { return loop_bands_ * strip / strips; };
  std::vector<std::vector<bucket_seed>> found(strips);
  run_parts_side_by_side(threads, strips, [&](int strip) {
    sweep_strip(band_of_strip(strip), band_of_strip(strip + 1), &found[strip]);
  });
  std::vector<bucket_seed> seeds;
  for (const std::vector<bucket_seed>& part : found) seeds.insert(seeds.end(), part.begin(), part.end());
  for (int strip = 0; strip < strips; ++strip) {
    seed_tense_in_band(band_of_strip(strip), &seeds);
    seed_tense_in_band(band_of_strip(strip + 1) - 1, &seeds);
  }
  seed_if_tense(net_.ground, net_.first_arc(net_.ground), net_.first_arc(net_.ground + 1), &seeds);
  counts_.rounds = 1, counts_.strips = strips;
  settle_by_buckets(std::move(seeds));
  return counts_;
}

// Where the sources are dense (one_round), one round of sweeps leaves few
// tense arcs, each near its source, and the ring of buckets settles them at
// a fraction of the rounds that would follow; where they are sparse, paths
// wind far from their source, and rounds that sweep only beside a change
// cost less.
template <bool into, class Label>
network_sweep_counts sweep_paths(const loop_network& net, const std::vector<int>& sources,
                                 const std::vector<long long>& labels, bool one_round, int threads,
                                 network_paths* paths, bool* too_high) {
  raster_sweeps<into, Label> sweeps(net, paths, one_round);
  network_sweep_counts counts;
  if (!one_round || !sweeps.on_grid())
    counts = sweeps.rounds_until_settled(sources, labels);
  else if (sweeps.strips() > 1)
    counts = sweeps.one_round_in_strips(threads);
  else
    counts = sweeps.one_round_then_buckets();
  *too_high = sweeps.too_high();
  return counts;
}

// The paths grown in labels of one type (paths->labels<Label>): every node
// unreached, each source at its label where that is less, then the sweeps.
template <class Label>
network_sweep_counts grow_in_labels(const loop_network& net, const std::vector<int>& sources,
                                    const std::vector<long long>& labels,
                                    network_paths* paths, bool into_sources, int threads, bool* too_high) {
  host_vector<Label>* const at = &paths->labels<Label>();
  at->assign(net.nodes, unreached_label<Label>());
  start_preds(net, paths);
  for (size_t s = 0; s < sources.size(); ++s) {
    Label& p = (*at)[sources[s]];
    const long long above_base = labels[s] - paths->base;
    if (above_base < static_cast<long long>(p.dist))
      p = Label{static_cast<decltype(Label::dist)>(above_base), static_cast<int>(s)};
  }
  // Where the sources are dense, a round of sweeps leaves few labels above
  // their least, each near its source, and the ring of buckets settles them
  // at a fraction of the rounds that would follow, which on a noisy tilt
  // took a large share of the growth for a small share of its changes.
  // Where they are sparse, paths wind far from their source, and rounds
  // that sweep only beside a change cost less: after one round the ring
  // would have most of the map to settle.
  const bool one_round = sources.size() * kSourcesDenseFrom >= static_cast<size_t>(net.nodes);
  return into_sources
             ? sweep_paths<true, Label>(net, sources, labels, one_round, threads, paths, too_high)
             : sweep_paths<false, Label>(net, sources, labels, one_round, threads, paths, too_high);
}

// Whether the labels span less than kNarrowSpan.
bool labels_span_narrow(const std::vector<long long>& labels) {
  if (labels.empty()) return true;
  const auto [low, high] = std::minmax_element(labels.begin(), labels.end());
  return static_cast<unsigned long long>(*high) - static_cast<unsigned long long>(*low) <
         static_cast<unsigned long long>(kNarrowSpan);
}
}  // namespace

void network_paths::widen() {
  if (narrow.empty()) return;
  host_vector<wide_label> labels(narrow.size());
  for (size_t v = 0; v < narrow.size(); ++v) labels[v] = {dist(static_cast<int>(v)), narrow[v].origin};
  wide.swap(labels);
  narrow = host_vector<narrow_label>();
  base = 0;
}

void network_paths::release_labels() {
  narrow = host_vector<narrow_label>();
  wide = host_vector<wide_label>();
}

// In narrow labels where the sources' labels allow, and again in wide ones
// should the paths reach kNarrowSpan: with no label that high, every
// comparison of the narrow growth is that of the wide one, and so are its
// labels and paths.
network_sweep_counts grow_network_paths(const loop_network& net, const std::vector<int>& sources,
                                        const std::vector<long long>& labels, network_paths* paths,
                                        bool into_sources, int threads) {
  paths->into_sources = into_sources;
  paths->release_labels();
  bool too_high = false;
  if (labels_span_narrow(labels)) {
    paths->base = labels.empty() ? 0 : *std::min_element(labels.begin(), labels.end());
    const network_sweep_counts counts =
        grow_in_labels<network_paths::narrow_label>(net, sources, labels, paths, into_sources, threads, &too_high);
    if (!too_high) return counts;
    paths->release_labels();
  }
  paths->base = 0;
  network_sweep_counts counts =
      grow_in_labels<network_paths::wide_label>(net, sources, labels, paths, into_sources, threads, &too_high);
  counts.wide = true;
  return counts;
}

void bounded_paths::start(int nodes) {
  const size_t words = (static_cast<size_t>(nodes) + 63) / 64;
  if (bits_.size() != words) {
    bits_.assign(words, 0);
  } else {
    for (const int v : node_)
      if (v >= 0) bits_[static_cast<size_t>(v) >> 6] = 0;
  }
  if (node_.empty()) node_.resize(1024), record_.resize(1024);
  std::fill(node_.begin(), node_.end(), -1);
  used_ = 0;
}

size_t bounded_paths::slot_of(int v) const {
  const size_t mask = node_.size() - 1;
  size_t h = (static_cast<size_t>(static_cast<unsigned>(v)) * 0x9E3779B97F4A7C15ull >> 24) & mask;
  while (node_[h] != v && node_[h] != -1) h = (h + 1) & mask;
  return h;
}

void bounded_paths::set(int v, const network_paths::node_path& path) {
  if (reached(v)) {
    record_[slot_of(v)] = path;
    return;
  }
  bits_[static_cast<size_t>(v) >> 6] |= uint64_t{1} << (v & 63);
  if (2 * (used_ + 1) > node_.size()) {
    std::vector<int> nodes(node_.size() * 2, -1);
    std::vector<network_paths::node_path> records(nodes.size());
    nodes.swap(node_), records.swap(record_);
    for (size_t k = 0; k < nodes.size(); ++k)
      if (nodes[k] >= 0) {
        const size_t h = slot_of(nodes[k]);
        node_[h] = nodes[k], record_[h] = records[k];
      }
  }
  const size_t h = slot_of(v);
  node_[h] = v, record_[h] = path;
  ++used_;
}

void grow_network_paths_below(const loop_network& net, const std::vector<int>& sources,
                              const std::vector<long long>& labels, long long bound, bounded_paths* paths,
                              bool into_sources) {
  paths->start(net.nodes);
  grow_by_buckets(net, seeds_of_sources(sources, labels), bound, into_sources, sparse_labels{paths});
}
