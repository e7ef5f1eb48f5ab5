#pragma once
// A map cut into overlapping tiles of one shape, each unwrapped on its own:
// down x across tiles of tile_rows x tile_cols, spread evenly, each
// overlapping the next by at least the overlap asked for. Every pixel
// belongs to the core of one tile: the cut between two tiles runs through
// the middle of their overlap, so that a pixel taken from a tile lies at
// least half the overlap inside it, where the tile's solve saw its
// neighbourhood.
#include <string>
#include <vector>

struct tile_grid {
  int rows = 0, cols = 0;  // of the map
  int down = 1, across = 1;
  int tile_rows = 0, tile_cols = 0;
  int overlap = 0;
  std::vector<int> row_start, col_start;  // the first row of each row of tiles, the first column of each column
  // The cores: tiles in row of tiles i own the map's rows [row_cut[i],
  // row_cut[i + 1]), in column of tiles j its columns [col_cut[j], col_cut[j + 1]).
  std::vector<int> row_cut, col_cut;

  int count() const { return down * across; }
  // Tile t is in row of tiles t / across and column t % across.
  int first_row(int t) const { return row_start[t / across]; }
  int first_col(int t) const { return col_start[t % across]; }
  bool tiled() const { return count() > 1; }
  // The rows row of tiles i shares with the next (0 for the last), and the
  // columns column of tiles j shares with the next.
  int rows_shared_below(int i) const { return i + 1 < down ? row_start[i] + tile_rows - row_start[i + 1] : 0; }
  int cols_shared_right(int j) const { return j + 1 < across ? col_start[j] + tile_cols - col_start[j + 1] : 0; }
};

// The smallest side a tile may have, the default overlap, and the least
// that lets tiles be joined.
const int kSmallestTileSide = 16;
const int kDefaultTileOverlap = 64;
const int kLeastTileOverlap = 2;

// The grid of down x across tiles over a rows x cols map, each overlapping
// the next by at least `overlap` pixels. Returns "" or why the map cannot be
// cut so (too many tiles for its size, or an overlap as large as a tile).
std::string make_tile_grid(int rows, int cols, int down, int across, int overlap, tile_grid* grid);
