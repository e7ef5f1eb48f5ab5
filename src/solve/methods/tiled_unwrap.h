#pragma once
// Maps whose whole-map solve does not fit a memory budget, unwrapped in
// overlapping tiles of one shape: the tiles run side by side as the frames
// of a stack do, each with every check and method a map gets, and are then
// joined by whole turns decided from their overlaps (tile_join.h). The
// memory model of a run, tiled or not, is here too, for the plan, the
// estimate and the out-of-memory message alike.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "gpu/device.h"
#include "solve/methods/frame_stack.h"
#include "solve/methods/unwrap_settings.h"
#include "solve/tiles/tile_grid.h"
#include "solve/tiles/tile_join.h"

struct tile_request {
  size_t max_memory = 0;      // bytes the run may use; 0: no budget
  int down = 0, across = 0;   // a grid asked for; 0: chosen from the budget
  int overlap = kDefaultTileOverlap;
};

// What a map's run brings besides the phase, for the memory model.
struct map_extras {
  bool invalid = false;    // a mask, or NaN or infinite pixels
  bool weights = false;
  bool coherence = false;
  bool labels = false;     // connected components asked for
};

struct tile_plan {
  tile_grid grid;          // 1 x 1: the whole map at once
  int workers = 1;         // tiles side by side
  size_t resident = 0;     // what the caller holds: the inputs and results of the whole map
  size_t per_worker = 0;   // one tile's work (the whole map's, untiled)
  size_t join = 0;         // the tiles' overlaps, kept for the join, and the labels made after it
  size_t total() const { return resident + static_cast<size_t>(workers) * per_worker + join; }
};

// The bytes one map of rows x cols needs for its work on one worker: the
// method's own (unwrap_working_bytes) and what the frame's steps add.
size_t frame_working_bytes(int rows, int cols, const unwrap_settings& settings, const map_extras& extras,
                           bool fused_least_squares);

// The run of one rows x cols map: whole, or in the grid asked for, or, under
// a budget the whole map does not fit, the grid that fits and should run
// soonest (the tile pixels each worker has to unwrap, fewest), with at most
// `threads` tiles side by side. resident: the bytes the caller holds
// whatever the plan. Fails with a message where nothing fits the budget or
// the grid asked for cannot cut the map. windowed: the bytes of the
// inputs and results that the caller reads and writes a window at a time
// (a file mapping), held whole by a whole-map run but not by tiles.
engine_status plan_tiles(int rows, int cols, const unwrap_settings& settings, const tile_request& request,
                         size_t resident, const map_extras& extras, bool fused_least_squares, int threads,
                         tile_plan* plan, size_t windowed = 0);

// "4 x 4 tiles of 4160 x 4160 overlapping by 64, 8 side by side", or "the
// whole map".
std::string describe_tiles(const tile_plan& plan);

// Megabytes (10^6 bytes), rounded, at least 1 for any, as messages give them.
std::string megabytes(size_t bytes);

// The map made of its tiles' results, as they come, in any order: each
// tile's core goes into out (rows x cols, the grid's map) and its overlaps
// to the join; finish then moves each core by the turns the join decides
// for its regions, against the wrapped phase (every pixel psi plus whole
// turns). Tiles may be added side by side, each once.
class tile_assembly {
 public:
  tile_assembly(const tile_grid& grid, float* out);
  void add(int t, const float* tile);  // tile t's tile_rows x tile_cols result, NaN where invalid
  // tile_moved (empty: none) is called as each tile's core has moved.
  void finish(const float* wrapped, int threads, tile_join_report* report,
              const std::function<void()>& tile_moved = {});
  size_t empty_tiles() const { return empty_; }

 private:
  tile_grid grid_;
  tile_join join_;
  float* out_;
  std::atomic<size_t> empty_{0};
};

struct tiled_report {
  stack_report tiles;      // what the tiles came to, all together
  tile_join_report join;
  size_t empty_tiles = 0;  // tiles without a valid pixel
};

// Unwraps one map (whole: wrapped, mask, weights, coherence, out and labels
// of `map`, as a frame_view holds them) in the plan's tiles. Every pixel
// comes from the tile whose core holds it, moved by the turns the join
// decides for its region there; connected components, where map.labels
// asks for them, are labelled over the whole map afterwards, so that they
// run on across the tiles.
// tile_done (empty: none) is called as each tile is done, from its worker.
// count_residues asks for the map's residues where the method does not
// count them anyway, as unwrap_frames does.
// pages_done (empty: none), for a map that lives in a file mapping, is
// called, from any worker, whenever the windows of the map read and
// written so far need not stay in memory: as each tile is placed, as each
// tile's core has moved in the join, and between the blocks of rows in
// which the map's residues are counted. (Connected components are labelled
// over the whole map at once.)
engine_status unwrap_in_tiles(const backend_ops& ops, const unwrap_settings& settings, const tile_plan& plan,
                              const frame_names& names, const frame_view& map, tiled_report* report,
                              const std::atomic<bool>* cancel = nullptr,
                              const std::function<void()>& tile_done = {}, bool count_residues = false,
                              const std::function<void()>& pages_done = {});

// The frames 0 .. count-1 of a stack, each fetched whole by source (with a
// scratch of its own) and unwrapped in the plan's tiles, one after another.
// The report counts each frame once: the paths its tiles took, and noise
// all over only where every tile with a valid pixel was noise; its time is
// the wall clock's, as the tiles' own overlap. joins sums the frames' joins.
engine_status unwrap_frames_in_tiles(const backend_ops& ops, const unwrap_settings& settings, const tile_plan& plan,
                                     const frame_names& names, int64_t count, bool count_residues,
                                     const frame_source& source, stack_report* report, tile_join_report* joins,
                                     const std::atomic<bool>* cancel = nullptr,
                                     const std::function<void()>& tile_done = {},
                                     const std::function<void()>& pages_done = {});
