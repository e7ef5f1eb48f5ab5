#include "solve/flow/terminal_links.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "core/side_by_side.h"
#include "solve/flow/lowest_bit.h"

namespace {

// The pairs of terminals a pass over some of the network's nodes found a
// route between, in the order found, each with the cheapest route it found.
// Each terminal keeps the partners it has links to in two cache lines of its
// own, and a pair found in none goes to a table of the rest. Terminals are
// numbered in raster order, and so are the links as a pass finds them, so
// the lines and the links read at any moment are those of the few rows being
// passed: a table keyed by the pair, at 10,000 terminals, missed the cache on
// most lookups and took three quarters of the pass. With room for 8 partners,
// a fifth of the lookups on a noisy tilt went on to the table; 16 spare most
// of them.
class region_link_finder {
 public:
  // As links of the flow, so that the first part's become its links as they are.
  host_vector<terminal_link> found;

  region_link_finder(int terminals, size_t expected_links) {
    partner_line empty;
    std::fill(empty.to, empty.to + kPartners, -1);
    partners_.assign(static_cast<size_t>(terminals), empty);
    found.reserve(expected_links);
  }

  // The index into found of the pair's link, made where it is new. The line
  // is searched whole, into masks without branches: a search that stopped
  // at the match ran for a length that varied from lookup to lookup, and its
  // end was mispredicted on most.
  int link_of(int from, int to) {
    partner_line& line = partners_[static_cast<size_t>(from)];
    unsigned match = 0, free = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Four partners a compare: the compiler left the loop below scalar, 32
    // compares and shifts a lookup.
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

  // A route of the given cost for link k; the first of the cheapest is kept.
  void offer(int k, long long cost, int via, int meeting) {
    terminal_link& link = found[static_cast<size_t>(k)];
    if (cost >= link.cost) return;
    link.cost = cost, link.via_arc = via;
    link.kind = meeting ? terminal_link::meeting_node : terminal_link::boundary_arc;
  }

 private:
  static const int kPartners = 16;
  struct alignas(64) partner_line {  // 128 bytes
    int to[kPartners];    // -1 where free; filled in order
    int link[kPartners];
  };
  int new_link(int from, int to) {
    terminal_link link;
    link.from = from, link.to = to, link.cost = std::numeric_limits<long long>::max();
    link.kind = terminal_link::boundary_arc;
    found.push_back(link);
    return static_cast<int>(found.size() - 1);
  }
  host_vector<partner_line> partners_;
  std::unordered_map<long long, int> more_partners_;
};

#if defined(__SSE2__) || defined(_M_X64)
// The origins of four labels side by side: of wide ones, each one's third
// int; of narrow ones, each one's second.
inline __m128i origins_of_four(const network_paths::wide_label* p) {
  static_assert(sizeof(network_paths::wide_label) == 16 && offsetof(network_paths::wide_label, origin) == 8,
                "a wide label is a dist of 8 bytes, then its origin and 4 bytes of padding");
  const __m128i* const q = reinterpret_cast<const __m128i*>(p);
  const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1), c = _mm_loadu_si128(q + 2),
                d = _mm_loadu_si128(q + 3);
  return _mm_unpacklo_epi64(_mm_unpackhi_epi32(a, b), _mm_unpackhi_epi32(c, d));
}
inline __m128i origins_of_four(const network_paths::narrow_label* p) {
  static_assert(sizeof(network_paths::narrow_label) == 8 && offsetof(network_paths::narrow_label, origin) == 4,
                "a narrow label is a dist of 4 bytes, then its origin");
  const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(p)),
               b = _mm_loadu_ps(reinterpret_cast<const float*>(p + 2));
  return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}
#endif

// The routes between regions that nodes [begin, end) give: a node's own, where
// it lies in one terminal's out-region and another's in-region, and each arc's
// from it into another terminal's in-region. Both sets of paths hold labels
// of the type Label.
template <class Label>
void find_region_links(const loop_network& net, const network_paths& out_paths, const network_paths& in_paths,
                       int begin, int end, region_link_finder* finder) {
  // Each node's origin says whose region it lies in; a route costs the
  // dists of its two ends above their bases, the bases, and the arc between.
  const Label* const out_regions = out_paths.labels<Label>().data();
  const Label* const in_regions = in_paths.labels<Label>().data();
  const long long bases = out_paths.base + in_paths.base;
  // The route at u itself, where from's out-region meets to's in-region, or
  // across arc a of u.
  const auto offer_route = [&](const Label& x, int u, int a, int v, bool meeting) {
    const Label& y = in_regions[v];
    const long long cost = static_cast<long long>(x.dist) + (meeting ? 0 : net.arcs[a].cost) +
                           static_cast<long long>(y.dist) + bases;
    finder->offer(finder->link_of(x.origin, y.origin), cost, meeting ? u : a, meeting);
  };
  // A route across arc u -> v is no cheaper than the meeting at u where v's
  // in-region is u's too, or at v where v's out-region is u's: only arcs across
  // both kinds of boundary need an offer of their own.
  // The offers loop u wants, in bit k + 1 across its arc k (up, down, left,
  // right, to heads[k + 1]) and in bit 0 at u itself: its tests first, into
  // a mask without branches, since most of a map's loops lie inside both
  // their regions, where every test fails, and at the regions' edges the
  // tests' outcomes are too mixed to predict.
  const auto offers_of_loop = [&](int u, const int* heads, unsigned wanted) {
    const Label& x = out_regions[u];
    for (; wanted != 0; wanted &= wanted - 1) {
      const int k = lowest_bit(wanted);
      offer_route(x, u, net.first_arc(u) + k - 1, heads[k], k == 0);
    }
  };
  const auto visit = [&](int u) {
    const Label& x = out_regions[u];
    if (x.origin < 0) return;
    const int in_here = in_regions[u].origin, first = net.first_arc(u), last = net.first_arc(u + 1);
    if (net.single_loop[u]) {
      int heads[5];
      heads[0] = u;
      for (int k = 0; k < 4; ++k) heads[k + 1] = net.head(first + k);
      unsigned wanted = (in_here >= 0) & (in_here != x.origin);
      for (int k = 0; k < 4; ++k) {
        const int v = heads[k + 1], origin = in_regions[v].origin;
        wanted |= static_cast<unsigned>((origin >= 0) & (origin != x.origin) & (origin != in_here) &
                                        (out_regions[v].origin != x.origin))
                  << (k + 1);
      }
      offers_of_loop(u, heads, wanted);
      return;
    }
    for (int a = first - 1; a < last; ++a) {
      // a before u's first arc: u itself
      const bool meeting = a < first;
      const int v = meeting ? u : net.head(a);
      const int origin = in_regions[v].origin;
      if (origin < 0 || x.origin == origin) continue;
      if (!meeting && (origin == in_here || out_regions[v].origin == x.origin)) continue;
      offer_route(x, u, a, v, meeting);
    }
  };
  // On the grid, four loops of its inside at a time, their tests four to an
  // instruction, and their offers then in the order of the loops; the
  // loops' column is kept as the pass goes. Loops at the border, where an
  // arc leads to the ground, are visited one at a time.
  const bool grid = net.grid_arcs > 0;
  const int loop_cols = net.cols - 1;
  int column = grid ? begin % loop_cols : 0;
  for (int u = begin; u < end;) {
#if defined(__SSE2__) || defined(_M_X64)
    if (grid && u + 4 <= end && column >= 1 && column + 4 < loop_cols && u >= loop_cols &&
        u + 4 + loop_cols <= net.ground) {
      const Label* const out = out_regions + u;
      const Label* const in = in_regions + u;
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
          offers_of_loop(v, heads, static_cast<unsigned>(masks[j]));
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
// in parts side by side, at most kRegionLinkParts.
const int kRegionLinksSplitFrom = 1 << 16;
const int kRegionLinkParts = 4;

}  // namespace

// The parts' links are taken into the first part's in the order they were
// found, part by part, each keeping the first of its cheapest routes.
void add_region_links(const loop_network& net, const network_paths& out_regions, const network_paths& in_regions,
                      int terminals, int threads, terminal_links* out) {
  // About 4.6 links a terminal on every map measured, so that they seldom move.
  const size_t expected = 6 * static_cast<size_t>(terminals);
  const int bands = static_cast<int>(net.band_begin.size()) - 1;
  const int parts = parts_side_by_side(threads, net.nodes >= kRegionLinksSplitFrom, kRegionLinkParts, bands);
  // Each part's finder made on its part's thread, so that their pages are
  // faulted in side by side. The first part takes in the others' links, so
  // it has room for all.
  std::vector<std::unique_ptr<region_link_finder>> finders(static_cast<size_t>(parts));
  const auto part_begin = [&](int part) { return part == parts ? net.nodes : net.band_begin[bands * part / parts]; };
  run_parts_side_by_side(threads, parts, [&](int part) {
    finders[part] = std::make_unique<region_link_finder>(terminals, part == 0 ? expected : expected / parts);
    if (out_regions.narrow.empty())
      find_region_links<network_paths::wide_label>(net, out_regions, in_regions, part_begin(part),
                                                   part_begin(part + 1), finders[part].get());
    else
      find_region_links<network_paths::narrow_label>(net, out_regions, in_regions, part_begin(part),
                                                     part_begin(part + 1), finders[part].get());
  });
  region_link_finder& first = *finders[0];
  for (int part = 1; part < parts; ++part)
    for (const terminal_link& link : finders[part]->found)
      first.offer(first.link_of(link.from, link.to), link.cost, link.via_arc, link.kind == terminal_link::meeting_node);
  // The first part's links are the links, with room for a link a terminal
  // more, for those the repair and the pricing add: room that is never
  // written is never faulted in, where a link past the end moved every link
  // to a block twice as large, its pages faulted in a fresh process. Nor are
  // they copied into a block of their own, which faulted in as many pages.
  out->links = std::move(first.found);
  if (out->links.capacity() < out->links.size() + static_cast<size_t>(terminals))
    out->links.reserve(out->links.size() + static_cast<size_t>(terminals));
}

// Where arcs cost differently each way, a terminal's regions can be closed
// to it: a sink whose neighbours all lie in its own out-region and in other
// terminals' in-regions has no boundary arc into its in-region. Such a source
// gets a link out to the in-region of another terminal, such a sink one in
// from another's out-region, each found by a search from the terminal that
// stops at the first node of another terminal's region. The pricing then
// improves on these as on any link. Returns the number of terminals
// repaired.
int add_missing_links(const loop_network& net, const std::vector<int>& terminal_node,
                      const std::vector<long long>& supply, const network_paths& out_regions,
                      const network_paths& in_regions, terminal_links* links) {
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
    const network_paths& regions = out ? in_regions : out_regions;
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
      if (u != start && regions.origin(u) >= 0 && regions.origin(u) != t) {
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
    if (found < 0) continue;  // no other terminal's region reached: the ground links will join it
    const size_t begin = links->path_codes.size();
    // The search's path, as flow runs: out, along each arc; in, against it.
    for (int u = found; seen[u].arc >= 0;) {
      const int a = seen[u].arc, code = net.code_of(a);
      links->path_codes.push_back(out ? code : code ^ 1);
      u = net.tail(a);
    }
    // And the region's path: out, into the other terminal, whose in-region paths
    // run against their codes; in, out of it, along them.
    for (int u = found, code; regions.pred(u) != -1; links->path_codes.push_back(out ? code ^ 1 : code))
      u = previous_on_path(net, regions.pred(u), &code);
    links->add_own_path(out ? t : regions.origin(found), out ? regions.origin(found) : t,
                        seen[found].dist + regions.dist(found), begin, links->path_codes.size());
    ++repaired;
  }
  return repaired;
}

