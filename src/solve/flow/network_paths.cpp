#include "solve/flow/network_paths.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "solve/flow/lowest_bit.h"
#include "solve/flow/side_by_side.h"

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

// The labels of a growth by buckets in an array of records, one a node.
struct dense_labels {
  network_paths::node_path* at;
  long long dist(int v) const { return at[v].dist; }
  network_paths::node_path path(int v) const { return at[v]; }
  void set(int v, const network_paths::node_path& path) const { at[v] = path; }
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

// Sweeps until no label changes, from labels that are each the cost of a
// path from a source at its label (or unreached); with one_round, on the
// grid, a round of sweeps and then the ring of buckets from every label it
// left above its least. `into`: paths->into_sources, fixed at compile time,
// since it picks the cost each settle reads.
template <bool into>
network_sweep_counts sweep_paths(const loop_network& net, const std::vector<int>& sources,
                                 const std::vector<long long>& labels, bool one_round, int threads,
                                 network_paths* paths) {
  network_paths::node_path* const at = paths->at.data();
  const loop_network::arc* const arcs = net.arcs.data();
  // Node u takes the best of its neighbours' labels plus the arc between,
  // over its arcs [first, end): out of the sources, from neighbour v to u,
  // which is u's arc's back cost; into them, from u to v, its cost.
  // best takes neighbour v's label across arc a of the node, where lower.
  const auto step = [&](int a) -> long long { return into ? arcs[a].cost : arcs[a].back_cost; };
  const auto relax = [&](network_paths::node_path& best, const network_paths::node_path& v, int a) {
    if (v.dist == kUnreached) return;
    const long long d = v.dist + step(a);
    if (d < best.dist) best = {d, v.origin, a};
  };
  const auto settle_over = [&](int u, int first, int end) {
    network_paths::node_path best = at[u];
    for (int a = first; a < end; ++a) relax(best, at[net.head(a)], a);
    if (best.dist == at[u].dist) return false;
    at[u] = best;
    return true;
  };
  const auto settle = [&](int u) { return settle_over(u, net.first_arc(u), net.first_arc(u + 1)); };
  // A loop's pass need only look back the way it came: going down, a left
  // to right pass takes from above and the left, the pass back from the
  // right; going up, from below and the left, then the right. Every arc is
  // looked at in each round, so a round without change still proves every
  // label least. Groups of loops and the ground look at all their arcs.
  enum { kUp, kDown, kLeft, kRight };
  const auto settle_from = [&](int u, int vertical, int horizontal) {
    const int a = net.first_arc(u);
    bool changed = false;
    if (vertical >= 0) changed |= settle_over(u, a + vertical, a + vertical + 1);
    changed |= settle_over(u, a + horizontal, a + horizontal + 1);
    return changed;
  };

  // On the grid a loop's arcs are four from 4 u, and the loops above and
  // below it a row of loops away, or the ground beyond the border.
  const int grid_cols = net.cols - 1, ground = net.ground;
  const auto above_or_below = [&](int u, int vertical) {
    return vertical == kUp ? (u >= grid_cols ? u - grid_cols : ground)
                           : (u + grid_cols < ground ? u + grid_cols : ground);
  };
  // A segment's loops [from, to) of the grid, left to right, each settled
  // over its vertical arc and then its left one, as settle_from does; and
  // right to left over its right arc. Within the segment the neighbour's
  // label, settled just before, is carried from the loop before instead of
  // read back from memory, which took the store's round trip into the chain
  // from loop to loop; the labels are the same.
  // Without vertical_inside the vertical arcs are left out (their heads lie
  // in another strip, below).
  const auto pass_rightwards = [&](int from, int to, int vertical, bool vertical_inside = true) {
    bool changed = false;
    network_paths::node_path left{kUnreached, -1, -1};
    for (int u = from; u < to; ++u) {
      const int a = 4 * u;
      network_paths::node_path best = at[u];
      const long long before = best.dist;
      if (vertical_inside) relax(best, at[above_or_below(u, vertical)], a + vertical);
      relax(best, u > from ? left : at[net.grid_head(a + kLeft)], a + kLeft);
      if (best.dist != before) at[u] = best, changed = true;
      left = best;
    }
    return changed;
  };
  const auto pass_leftwards = [&](int from, int to) {
    bool changed = false;
    network_paths::node_path right{kUnreached, -1, -1};
    for (int u = to - 1; u >= from; --u) {
      const int a = 4 * u;
      network_paths::node_path best = at[u];
      const long long before = best.dist;
      relax(best, u + 1 < to ? right : at[net.grid_head(a + kRight)], a + kRight);
      if (best.dist != before) at[u] = best, changed = true;
      right = best;
    }
    return changed;
  };

  // A band is swept again only when it or a band beside it changed since its
  // last sweep, or a group or the ground did (their arcs reach any band);
  // a band holding a group or the ground is swept again when anything
  // changed. A band that changed is swept once more itself, for paths that
  // turn within it.
  const int bands = static_cast<int>(net.band_begin.size()) - 1;
  std::vector<long long> changed_at(bands, 0), swept_at(bands, -1);
  long long clock = 0, last_change = 0, irregular_change = 0;

  // In a network of single loops on the grid, each band of loops is also
  // kept as segments of kSegment columns, with the same clocks: a segment
  // is swept only when it, a segment beside it in its band, or the one above
  // or below it changed since its last sweep, or the ground did. After the
  // first round most changes are a few paths that turn back, and a band held
  // a few of them, so that nearly every band was swept whole in the second
  // round and half of them in the third. A skipped segment's settles would change
  // nothing, so the labels and the rounds are those of whole bands.
  const int loop_cols = net.cols - 1, loop_bands = bands - 1;
  const bool grid = net.grid_arcs > 0 && net.grid_arcs == 4 * (net.nodes - 1) && loop_cols > 0;
  const int kSegment = 32;
  const int segments = grid ? (loop_cols + kSegment - 1) / kSegment : 0;
  std::vector<long long> segment_changed(static_cast<size_t>(segments) * std::max(loop_bands, 0), 0);
  std::vector<long long> segment_swept(segment_changed.size(), -1);
  std::vector<unsigned char> swept_left_to_right(segments);
  const auto sweep_segments = [&](int b, int vertical) {
    long long* const changed = &segment_changed[static_cast<size_t>(b) * segments];
    long long* const swept = &segment_swept[static_cast<size_t>(b) * segments];
    const long long* const above = b > 0 ? changed - segments : nullptr;
    const long long* const below = b + 1 < loop_bands ? changed + segments : nullptr;
    const auto wanted = [&](int k) {
      long long since = std::max(changed[k], irregular_change);
      if (above) since = std::max(since, above[k]);
      if (below) since = std::max(since, below[k]);
      if (k > 0) since = std::max(since, changed[k - 1]);
      if (k + 1 < segments) since = std::max(since, changed[k + 1]);
      // One round sweeps every segment: the look that follows it counts on
      // every loop's passes.
      return one_round || since > swept[k];
    };
    // Segment k holds the band's nodes [begin(k), end(k)).
    const int first = net.band_begin[b];
    const auto begin = [&](int k) { return first + k * kSegment; };
    const auto end = [&](int k) { return first + std::min(loop_cols, (k + 1) * kSegment); };
    bool any = false;
    for (int k = 0; k < segments; ++k) {
      swept_left_to_right[k] = wanted(k);
      if (!swept_left_to_right[k]) continue;
      swept[k] = ++clock;
      if (pass_rightwards(begin(k), end(k), vertical)) changed[k] = ++clock, any = true;
    }
    for (int k = segments - 1; k >= 0; --k) {
      if (!swept_left_to_right[k] && !wanted(k)) continue;
      if (pass_leftwards(begin(k), end(k))) changed[k] = ++clock, any = true;
    }
    return any;
  };

  const auto sweep_band = [&](int b, bool downwards) {
    long long since = std::max(changed_at[b], irregular_change);
    if (net.band_irregular[b]) since = std::max(since, last_change);
    if (b > 0) since = std::max(since, changed_at[b - 1]);
    if (b + 1 < bands) since = std::max(since, changed_at[b + 1]);
    if (!one_round && since <= swept_at[b]) return false;
    swept_at[b] = ++clock;
    bool changed = false, irregular = false;
    const int vertical = downwards ? kUp : kDown;
    if (grid && b < loop_bands) {
      changed = sweep_segments(b, vertical);
    } else {
      const auto pass = [&](int u, int v_arc, int h_arc) {
        if (net.single_loop[u]) {
          changed |= settle_from(u, v_arc, h_arc);
        } else if (settle(u)) {
          changed = irregular = true;
        }
      };
      for (int u = net.band_begin[b]; u < net.band_begin[b + 1]; ++u) pass(u, vertical, kLeft);
      for (int u = net.band_begin[b + 1] - 1; u >= net.band_begin[b]; --u) pass(u, -1, kRight);
    }
    if (changed) changed_at[b] = last_change = ++clock;
    if (irregular) irregular_change = clock;
    return changed;
  };
  network_sweep_counts counts;
  // After one round: node u's look at its arcs [first, end), each to head(a),
  // a test without branches that nearly every node fails, and where one
  // offers less, its settle over them into *seeds, for the ring.
  const long long far = kUnreached - std::numeric_limits<turn_cost>::max() - 1;
  const auto look_over = [&](int u, int first, int end, const auto& head, std::vector<bucket_seed>* seeds) {
    const long long here = at[u].dist;
    bool lower = false;
    for (int a = first; a < end; ++a) lower |= std::min(at[head(a)].dist, far) + step(a) < here;
    if (!lower) return;
    network_paths::node_path best = at[u];
    for (int a = first; a < end; ++a) relax(best, at[head(a)], a);
    if (best.dist != here) seeds->push_back({u, best});
  };
  const auto any_head = [&](int a) { return net.head(a); };
  // The ring from the labels one round left above their least.
  const auto finish = [&](std::vector<bucket_seed> seeds) {
    counts.finished = seeds.size();
    if (!seeds.empty()) grow_by_buckets(net, std::move(seeds), kUnreached, into, dense_labels{at});
  };
  const int strips = one_round && grid && loop_bands >= kSweepStrips * kStripBandsFrom ? kSweepStrips : 1;
  if (strips > 1) {
    // The bands in strips, each swept down and up as one round on its own,
    // side by side: a strip reads no label of another, nor writes the
    // ground's, so its first band on the way down and its last on the way up
    // leave out their arcs into the next strip. A look at every arc of every
    // node then finds the labels left above their least, across the strips'
    // edges and within, and the ring settles them: every label is then
    // least, as after one round of the whole network (every label is the
    // cost of a path, and every arc not out of a node the ring settled was
    // satisfied before it began). The strips are as many whatever the
    // threads, so that the paths are the same with any.
    const auto band_of_strip = [&](int strip) { return loop_bands * strip / strips; };
    // Band b's looks over every arc of its loops, the heads of those of the
    // map's inside a row and a column away.
    const int offsets[4] = {-loop_cols, loop_cols, -1, 1};  // kUp, kDown, kLeft, kRight
    const auto look_band = [&](int b, std::vector<bucket_seed>* seeds) {
      const bool inside_rows = b > 0 && b + 1 < loop_bands;
      for (int u = net.band_begin[b], c = 0; u < net.band_begin[b + 1]; ++u, ++c) {
        if (inside_rows && c > 0 && c + 1 < loop_cols) {
          look_over(u, 4 * u, 4 * u + 4, [&](int a) { return u + offsets[a & 3]; }, seeds);
        } else {
          look_over(u, 4 * u, 4 * u + 4, any_head, seeds);
        }
      }
    };
    // Each strip looks at its bands but the first and the last as it goes
    // back up, each once the band above is swept, while both are in the
    // cache; those two, beside other strips, once every strip is done.
    std::vector<std::vector<bucket_seed>> found(strips);
    const auto sweep_strip = [&](int strip) {
      const int first = band_of_strip(strip), last = band_of_strip(strip + 1);
      const auto sweep = [&](int b, int vertical, bool vertical_inside) {
        pass_rightwards(net.band_begin[b], net.band_begin[b + 1], vertical, vertical_inside);
        pass_leftwards(net.band_begin[b], net.band_begin[b + 1]);
      };
      for (int b = first; b < last; ++b) sweep(b, kUp, b > first || b == 0);
      for (int b = last - 1; b >= first; --b) {
        sweep(b, kDown, b + 1 < last || b + 1 == loop_bands);
        if (b + 1 < last - 1) look_band(b + 1, &found[strip]);
      }
    };
    run_parts_side_by_side(threads, strips, sweep_strip);
    std::vector<bucket_seed> seeds;
    for (const std::vector<bucket_seed>& part : found) seeds.insert(seeds.end(), part.begin(), part.end());
    for (int strip = 0; strip < strips; ++strip) {
      look_band(band_of_strip(strip), &seeds);
      look_band(band_of_strip(strip + 1) - 1, &seeds);
    }
    look_over(net.ground, net.first_arc(net.ground), net.first_arc(net.ground + 1), any_head, &seeds);
    counts.rounds = 1, counts.strips = strips;
    finish(std::move(seeds));
    return counts;
  }
  if (one_round && grid) {
    // The ground (the last band) is settled first on the way up, and every
    // loop then takes from below and beside it after those neighbours last
    // change: a loop may lower only across its arc up, where the loop above
    // lowered on the way up, or the ground since the loop's pass down. Those
    // arcs are looked at, a test without branches of which nearly every
    // loop fails (then its settle over the arc), the band below each band
    // swept on the way up while both are in the cache, and at the end the
    // top band's and the ground's arcs.
    std::vector<bucket_seed> seeds;
    const auto check_over = [&](int u, int first, int end) { look_over(u, first, end, any_head, &seeds); };
    counts.rounds = 1;
    for (int b = 0; b < bands; ++b) sweep_band(b, true);
    for (int b = bands - 1; b >= 0; --b) {
      sweep_band(b, false);
      if (b + 1 < loop_bands)
        for (int u = net.band_begin[b + 1]; u < net.band_begin[b + 2]; ++u)
          check_over(u, 4 * u + kUp, 4 * u + kUp + 1);
    }
    for (int u = net.band_begin[0]; u < net.band_begin[1]; ++u) check_over(u, 4 * u, 4 * u + 4);
    check_over(net.ground, net.first_arc(net.ground), net.first_arc(net.ground + 1));
    finish(std::move(seeds));
    return counts;
  }
  for (bool changed = true; changed;) {
    if (counts.rounds == kMaxSweepRounds) {
      paths->at.assign(net.nodes, network_paths::node_path{kUnreached, -1, -1});
      grow_by_buckets(net, seeds_of_sources(sources, labels), kUnreached, into, dense_labels{paths->at.data()});
      counts.bucket_fallback = true;
      break;
    }
    ++counts.rounds;
    changed = false;
    for (int b = 0; b < bands; ++b) changed |= sweep_band(b, true);
    for (int b = bands - 1; b >= 0; --b) changed |= sweep_band(b, false);
  }
  return counts;
}

}  // namespace

network_sweep_counts grow_network_paths(const loop_network& net, const std::vector<int>& sources,
                                        const std::vector<long long>& labels, network_paths* paths,
                                        bool into_sources, int threads) {
  paths->into_sources = into_sources;
  paths->at.assign(net.nodes, network_paths::node_path{kUnreached, -1, -1});
  for (size_t s = 0; s < sources.size(); ++s) {
    network_paths::node_path& p = paths->at[sources[s]];
    if (labels[s] < p.dist) p = {labels[s], static_cast<int>(s), -1};
  }
  // Where the sources are dense, a round of sweeps leaves few labels above
  // their least, each near its source, and the ring of buckets settles them
  // at a fraction of the rounds that would follow, which on a noisy tilt
  // took a large share of the growth for a small share of its changes.
  // Where they are sparse, paths wind far from their source, and rounds
  // that sweep only beside a change cost less: after one round the ring
  // would have most of the map to settle.
  const bool one_round = sources.size() * kSourcesDenseFrom >= static_cast<size_t>(net.nodes);
  return into_sources ? sweep_paths<true>(net, sources, labels, one_round, threads, paths)
                      : sweep_paths<false>(net, sources, labels, one_round, threads, paths);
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
