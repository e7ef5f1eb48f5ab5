#include "solve/tiles/tile_grid.h"

namespace {

// One axis of n samples in k tiles overlapping by at least o: the tiles'
// side, their starts and the cuts through the middle of each overlap.
std::string cut_axis(int n, int k, int o, const char* axis, int* side, std::vector<int>* start, std::vector<int>* cut) {
  start->assign(1, 0);
  cut->assign(1, 0);
  if (k == 1) {
    *side = n;
    cut->push_back(n);
    return "";
  }
  // Evenly spread starts, rounded, overlap by at least side - ceil(step);
  // one more sample keeps that at o or more.
  const long long wanted = (static_cast<long long>(n) + static_cast<long long>(k - 1) * o + k - 1) / k + 1;
  if (wanted > n || wanted < kSmallestTileSide || wanted <= o)
    return std::to_string(k) + " tiles of " + std::to_string(wanted) + " overlapping by " + std::to_string(o) +
           " do not fit " + std::to_string(n) + " " + axis + (wanted <= o ? " (the overlap is as large as a tile)" : "");
  *side = static_cast<int>(wanted);
  for (int i = 1; i < k; ++i)
    start->push_back(static_cast<int>((static_cast<long long>(i) * (n - *side) + (k - 1) / 2) / (k - 1)));
  for (int i = 1; i < k; ++i) cut->push_back(((*start)[i] + (*start)[i - 1] + *side) / 2);
  cut->push_back(n);
  for (int i = 0; i < k; ++i)
    if ((*cut)[i + 1] <= (*cut)[i]) return std::to_string(k) + " tiles are too many for " + std::to_string(n) + " " + axis;
  return "";
}

}  // namespace

std::string make_tile_grid(int rows, int cols, int down, int across, int overlap, tile_grid* grid) {
  *grid = tile_grid();
  if (down < 1 || across < 1) return "a grid of tiles needs at least 1 x 1";
  if (overlap < 0) return "the tiles' overlap cannot be negative";
  // The join votes with the pixels tiles share: without two rows of them a
  // cut has nothing to decide its turns by.
  if (down * across > 1 && overlap < kLeastTileOverlap)
    return "tiles must overlap by at least " + std::to_string(kLeastTileOverlap) + " pixels to be joined";
  grid->rows = rows, grid->cols = cols, grid->down = down, grid->across = across, grid->overlap = overlap;
  std::string why = cut_axis(rows, down, overlap, "rows", &grid->tile_rows, &grid->row_start, &grid->row_cut);
  if (why.empty()) why = cut_axis(cols, across, overlap, "columns", &grid->tile_cols, &grid->col_start, &grid->col_cut);
  return why;
}
