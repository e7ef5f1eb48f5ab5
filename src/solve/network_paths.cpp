#include "solve/network_paths.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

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
      const size_t s = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      return from + static_cast<long long>((s + size_ - start) % size_);
    }
    return from;  // not reached while the ring holds anything
  }

 private:
  long long size_;
  std::vector<std::vector<int>> bucket_;
  std::vector<uint64_t> bits_;
};

}  // namespace

void grow_network_paths(const loop_network& net, const std::vector<int>& sources, const std::vector<long long>& labels,
                        network_paths* paths) {
  paths->at.assign(net.nodes, network_paths::node_path{kUnreached, -1, -1});
  network_paths::node_path* const at = paths->at.data();
  const loop_network::arc* const arcs = net.arcs.data();
  const int* const first_out = net.first_out.data();

  // Sources enter in the order of their labels, each when the sweep reaches
  // its label, so that every queued label stays within max_cost of the
  // current one and fits the ring.
  std::vector<int> order(sources.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return labels[a] < labels[b]; });
  bucket_ring ring(static_cast<long long>(net.max_cost) + 1);
  size_t queued = 0, next_source = 0;
  long long current = 0;
  while (next_source < order.size() || queued > 0) {
    // The next label: the ring's least, or the next source's if that is less.
    current = queued > 0 ? ring.next(current) : labels[order[next_source]];
    if (next_source < order.size()) current = std::min(current, labels[order[next_source]]);
    for (; next_source < order.size() && labels[order[next_source]] == current; ++next_source) {
      const int s = order[next_source], v = sources[s];
      if (at[v].dist <= current) continue;
      at[v] = {current, s, -1};
      ring.push(current, v), ++queued;
    }
    // Arcs of cost 0 add to the bucket being emptied, so it is read by index.
    std::vector<int>& now = ring.at(current);
    for (size_t k = 0; k < now.size(); ++k) {
      const int u = now[k];
      --queued;
      if (at[u].dist != current) continue;  // reached more cheaply after it was queued
      const int origin = at[u].origin;
      for (int a = first_out[u], end = first_out[u + 1]; a < end; ++a) {
        const int v = arcs[a].head;
        const long long d = current + arcs[a].cost;
        if (d >= at[v].dist) continue;
        at[v] = {d, origin, a};
        ring.push(d, v), ++queued;
      }
    }
    ring.clear(current);
  }
}
