#pragma once
// Joins tiles unwrapped on their own into one map. Each tile's regions (its
// groups of valid pixels joined through 4-neighbours within the tile) come
// out up to whole turns of their own. Where two tiles overlap, each pixel
// valid in both votes for the turns between the region it lies in in the
// one and in the other. The votes of each pair of regions make one link,
// weighted by how many more of them vote for its turns than against; the
// turns are then fixed along a maximum spanning forest of the links
// (Kruskal), so that a few pixels wrong in an overlap, or a poor overlap,
// are outvoted by the rest of the tile graph. The regions of one tile are
// also linked with the turns the tile gave them, more weakly than any vote
// can, which holds them together only where no overlap says otherwise.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "solve/tiles/tile_grid.h"

struct tile_join_report {
  size_t links = 0;    // pairs of regions in different tiles that some pixel voted on
  size_t votes = 0;    // pixels valid in both tiles of an overlap
  size_t dissent = 0;  // of them, those whose turns the joined map does not keep
};

class tile_join {
 public:
  explicit tile_join(const tile_grid& grid);

  // Keeps tile t's result where it overlaps its neighbours: out, the tile's
  // tile_rows x tile_cols result (NaN where invalid), and labels, its
  // regions 1 .. regions (0 where invalid). Tiles may be recorded side by
  // side, each once.
  void record(int t, const float* out, const uint32_t* labels, uint32_t regions);

  // Once every tile is recorded: the whole turns each region takes. The
  // first region of the first tile of each connected part keeps its own.
  void decide(tile_join_report* report);

  // The turns decided for region `label` of tile t (0 for label 0).
  int turns(int t, uint32_t label) const {
    return label == 0 ? 0 : turns_[static_cast<size_t>(first_node_[t]) + label - 1];
  }

 private:
  // A strip of a tile over its overlap with one neighbour, row-major.
  struct strip {
    int rows = 0, cols = 0;
    std::vector<float> values;
    std::vector<uint32_t> labels;
  };
  struct tile_record {
    strip up, down, left, right;
    uint32_t regions = 0;
  };
  void vote(const strip& a, int tile_a, const strip& b, int tile_b);

  tile_grid grid_;
  std::vector<tile_record> tiles_;
  std::vector<long long> first_node_;  // the node of each tile's region 1
  std::vector<int> turns_;             // per node
  struct vote_count {
    long long a, b;  // nodes
    int turns;       // b's turns over a's that the pixels vote for
    size_t count;
  };
  std::vector<vote_count> counts_;
};
