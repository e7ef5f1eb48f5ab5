#include "solve/methods/tiled_unwrap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/phase_math.h"
#include "solve/methods/connected_components.h"
#include "solve/methods/phase_consistency.h"
#include "solve/methods/pixel_inputs.h"
#include "solve/flow/residues.h"
#include "solve/methods/unwrap_map.h"

namespace {

// Whether the method may run the flow, whose frames estimate their ground's
// quality and label it.
bool may_take_flow(const unwrap_settings& settings) {
  return settings.method == unwrap_method::mcf || settings.method == unwrap_method::automatic;
}

// Pixels of each block of rows in which the map's residues are counted.
const size_t kResidueBlockPixels = size_t{1} << 22;

// The bytes a tile's copies of its inputs and result take, a pixel: the
// phase and the result, the mask, weights and coherence where given, and
// the labels and validity its regions are found with.
size_t tile_copy_bytes_per_pixel(const map_extras& extras) {
  return 4 + 4 + (extras.invalid ? 1 : 0) + (extras.weights ? 4 : 0) + (extras.coherence ? 4 : 0) + 4 + 1;
}

// The overlaps the join keeps: values and labels of each tile's strips,
// both tiles' of every overlap.
size_t join_bytes(const tile_grid& g) {
  size_t pixels = 0;
  for (int i = 0; i < g.down; ++i) pixels += 2 * static_cast<size_t>(g.rows_shared_below(i)) * g.tile_cols * g.across;
  for (int j = 0; j < g.across; ++j) pixels += 2 * static_cast<size_t>(g.cols_shared_right(j)) * g.tile_rows * g.down;
  return pixels * (sizeof(float) + sizeof(uint32_t));
}

// The whole map's components, labelled after the join: its validity, and
// the phase consistency where no coherence map is given.
size_t whole_map_label_bytes(int rows, int cols, const map_extras& extras) {
  if (!extras.labels) return 0;
  return static_cast<size_t>(rows) * cols * (1 + (extras.coherence ? 0 : 4));
}

int host_threads_of(const backend_ops& ops) { return ops.host_threads ? std::max(1, ops.host_threads(0)) : 1; }

// Runs work(t) for t in [0, count) on up to `threads` threads.
template <class Work>
void for_each_tile(int count, int threads, Work&& work) {
  std::atomic<int> next{0};
  const auto worker = [&] {
    for (int t = next++; t < count; t = next++) work(t);
  };
  std::vector<std::thread> others;
  try {
    for (int k = 1; k < std::min(threads, count); ++k) others.emplace_back(worker);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones started and this one share the tiles.
  }
  worker();
  for (std::thread& t : others) t.join();
}

// Rows [first_row, first_row + rows) x columns [first_col, first_col + cols)
// of a map `map_cols` wide, into a rows x cols tile.
template <class T>
void copy_out_window(const T* map, int map_cols, int first_row, int first_col, int rows, int cols, T* tile) {
  for (int r = 0; r < rows; ++r)
    std::copy_n(map + static_cast<size_t>(first_row + r) * map_cols + first_col, cols, tile + static_cast<size_t>(r) * cols);
}

// Adds one map's tiled run to a stack's report, as one frame.
void add_tiled_frame(const tiled_report& frame, const tile_plan& plan, stack_report* total,
                     tile_join_report* joins) {
  const stack_report& t = frame.tiles;
  total->invalid_pixels += t.invalid_pixels, total->residues += t.residues;
  total->residues_counted = t.residues_counted;
  total->flow_frames += t.flow_frames > 0, total->reweighted_frames += t.reweighted_frames > 0;
  total->decorrelated_pixels += t.decorrelated_pixels;
  total->noise_frames += t.noise_frames > 0 && t.noise_frames + frame.empty_tiles == static_cast<size_t>(plan.grid.count());
  total->unwrap.refinements += t.unwrap.refinements, total->unwrap.cg_iterations += t.unwrap.cg_iterations;
  joins->links += frame.join.links, joins->votes += frame.join.votes, joins->dissent += frame.join.dissent;
}

}  // namespace

size_t frame_working_bytes(int rows, int cols, const unwrap_settings& settings, const map_extras& extras,
                           bool fused_least_squares) {
  const size_t pixels = static_cast<size_t>(rows) * cols;
  size_t bytes = unwrap_working_bytes(rows, cols, settings, extras.invalid, extras.weights || extras.coherence,
                                      fused_least_squares);
  bytes += pixels;  // the validity of each pixel
  if (extras.coherence) bytes += 4 * pixels;  // the weights made from it
  // The quality of the ground (the estimate, where no coherence is given),
  // the labels of its components and the land.
  if (may_take_flow(settings) || extras.labels) bytes += pixels * ((extras.coherence ? 0 : 4) + 4 + 1);
  return bytes;
}

std::string megabytes(size_t bytes) {
  return std::to_string(std::max<size_t>((bytes + 500000) / 1000000, bytes > 0 ? 1 : 0)) + " MB";
}

std::string describe_tiles(const tile_plan& plan) {
  const tile_grid& g = plan.grid;
  if (!g.tiled()) return "the whole map";
  return std::to_string(g.down) + " x " + std::to_string(g.across) + " tiles of " + std::to_string(g.tile_rows) +
         " x " + std::to_string(g.tile_cols) + " overlapping by " + std::to_string(g.overlap) + ", " +
         std::to_string(plan.workers) + " side by side";
}

engine_status plan_tiles(int rows, int cols, const unwrap_settings& settings, const tile_request& request,
                         size_t resident, const map_extras& extras, bool fused_least_squares, int threads,
                         tile_plan* plan, size_t windowed) {
  *plan = tile_plan();
  plan->resident = resident;
  threads = std::max(threads, 1);
  const size_t budget = request.max_memory;
  // The plan for a grid, with as many workers as the budget and the threads
  // allow; false where not even one fits.
  const auto plan_for = [&](const tile_grid& g, tile_plan* p) {
    p->grid = g;
    p->resident = resident;
    if (!g.tiled()) {
      p->resident = resident + windowed;
      p->workers = 1;
      p->per_worker = frame_working_bytes(rows, cols, settings, extras, fused_least_squares);
      p->join = 0;
      return budget == 0 || p->total() <= budget;
    }
    p->per_worker = frame_working_bytes(g.tile_rows, g.tile_cols, settings, extras, fused_least_squares) +
                    static_cast<size_t>(g.tile_rows) * g.tile_cols * tile_copy_bytes_per_pixel(extras);
    p->join = join_bytes(g) + whole_map_label_bytes(rows, cols, extras);
    int workers = std::min(threads, g.count());
    if (budget > 0) {
      const size_t fixed = resident + p->join;
      const size_t room = budget > fixed ? budget - fixed : 0;
      workers = static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), room / p->per_worker));
    }
    p->workers = workers;
    return workers >= 1;
  };
  tile_grid grid;
  if (request.down > 0 || request.across > 0) {
    const std::string why = make_tile_grid(rows, cols, std::max(request.down, 1), std::max(request.across, 1),
                                           request.overlap, &grid);
    if (!why.empty()) return PHASE_FAILURE(failure_kind::bad_input, "--tiles: " + why);
    if (!plan_for(grid, plan))
      return PHASE_FAILURE(failure_kind::out_of_memory,
                           describe_tiles(*plan) + " need " + megabytes(plan->resident + plan->join + plan->per_worker) +
                               " with one side by side, more than the budget of " + megabytes(budget));
    return {};
  }
  make_tile_grid(rows, cols, 1, 1, request.overlap, &grid);
  if (plan_for(grid, plan) || budget == 0) return {};
  const size_t whole = plan->total();
  // The grid that fits and leaves each worker the fewest tile pixels to
  // unwrap; of those alike, the one of fewest tiles.
  bool found = false;
  double best_cost = 0;
  size_t least_tiled = 0;  // the least any grid needs with one tile at a time
  for (int down = 1; down <= 64; ++down)
    for (int across = 1; across <= 64; ++across) {
      if (down * across < 2) continue;
      tile_grid g;
      if (!make_tile_grid(rows, cols, down, across, request.overlap, &g).empty()) continue;
      tile_plan p;
      const bool fits = plan_for(g, &p);
      const size_t one_at_a_time = p.resident + p.join + p.per_worker;
      if (least_tiled == 0 || one_at_a_time < least_tiled) least_tiled = one_at_a_time;
      if (!fits) continue;
      const double rounds = std::ceil(static_cast<double>(g.count()) / p.workers);
      const double cost = static_cast<double>(g.tile_rows) * g.tile_cols * rounds;
      if (!found || cost < best_cost || (cost == best_cost && g.count() < plan->grid.count()))
        found = true, best_cost = cost, *plan = p;
    }
  if (found) return {};
  if (request.overlap < kLeastTileOverlap)
    return PHASE_FAILURE(failure_kind::bad_input, "the whole map needs " + megabytes(whole) + ", more than the budget of " +
                                                      megabytes(budget) + ", and tiles must overlap by at least " +
                                                      std::to_string(kLeastTileOverlap) + " pixels to be joined");
  const std::string too_small = "a budget of " + megabytes(budget) + " is too small for this " +
                                std::to_string(rows) + " x " + std::to_string(cols) + " map: ";
  // What stands in the way: the inputs and result held whole, or else the
  // tiles' own work (the map read and written a window at a time).
  if (resident >= budget || least_tiled == 0)
    return PHASE_FAILURE(failure_kind::out_of_memory, too_small + "its inputs and result alone take " +
                                                          megabytes(resident) + ", and the whole map needs " +
                                                          megabytes(whole));
  return PHASE_FAILURE(failure_kind::out_of_memory, too_small + "the whole map needs " + megabytes(whole) +
                                                        ", and its smallest tiles, one at a time, " +
                                                        megabytes(least_tiled));
}

tile_assembly::tile_assembly(const tile_grid& grid, float* out) : grid_(grid), join_(grid), out_(out) {}

void tile_assembly::add(int t, const float* tile) {
  const tile_grid& g = grid_;
  const int i = t / g.across, j = t % g.across, r0 = g.first_row(t), c0 = g.first_col(t);
  const size_t tile_pixels = static_cast<size_t>(g.tile_rows) * g.tile_cols;
  std::vector<unsigned char> valid(tile_pixels);
  for (size_t k = 0; k < tile_pixels; ++k) valid[k] = std::isfinite(tile[k]);
  std::vector<uint32_t> labels(tile_pixels);
  const uint32_t regions = label_components(valid.data(), nullptr, g.tile_rows, g.tile_cols, 0.0, 0.0f, labels.data());
  if (regions == 0) ++empty_;
  join_.record(t, tile, labels.data(), regions);
  for (int r = g.row_cut[i]; r < g.row_cut[i + 1]; ++r)
    std::copy_n(tile + static_cast<size_t>(r - r0) * g.tile_cols + (g.col_cut[j] - c0), g.col_cut[j + 1] - g.col_cut[j],
                out_ + static_cast<size_t>(r) * g.cols + g.col_cut[j]);
}

void tile_assembly::finish(const float* wrapped, int threads, tile_join_report* report,
                           const std::function<void()>& tile_moved) {
  const tile_grid& g = grid_;
  const int cols = g.cols, tr = g.tile_rows, tc = g.tile_cols;
  const size_t tile_pixels = static_cast<size_t>(tr) * tc;
  join_.decide(report);
  // Each core moved by the turns of its regions. A tile's regions are found
  // again from the map, whose valid pixels are those the tile had.
  for_each_tile(g.count(), threads, [&](int t) {
    const int i = t / g.across, j = t % g.across, r0 = g.first_row(t), c0 = g.first_col(t);
    std::vector<unsigned char> valid(tile_pixels);
    for (int r = 0; r < tr; ++r)
      for (int c = 0; c < tc; ++c)
        valid[static_cast<size_t>(r) * tc + c] = std::isfinite(out_[static_cast<size_t>(r0 + r) * cols + c0 + c]);
    std::vector<uint32_t> labels(tile_pixels);
    label_components(valid.data(), nullptr, tr, tc, 0.0, 0.0f, labels.data());
    for (int r = g.row_cut[i]; r < g.row_cut[i + 1]; ++r)
      for (int c = g.col_cut[j]; c < g.col_cut[j + 1]; ++c) {
        const int turns = join_.turns(t, labels[static_cast<size_t>(r - r0) * tc + (c - c0)]);
        if (turns == 0) continue;
        const size_t p = static_cast<size_t>(r) * cols + c;
        const double psi = wrapped[p];
        const double k = std::round((out_[p] - psi) / kTwoPiDouble) + turns;
        out_[p] = static_cast<float>(psi + kTwoPiDouble * k);
      }
    if (tile_moved) tile_moved();
  });
}

engine_status unwrap_in_tiles(const backend_ops& ops, const unwrap_settings& settings, const tile_plan& plan,
                              const frame_names& names, const frame_view& map, tiled_report* report,
                              const std::atomic<bool>* cancel, const std::function<void()>& tile_done,
                              bool count_residues, const std::function<void()>& pages_done) {
  *report = tiled_report();
  const tile_grid& g = plan.grid;
  const int rows = g.rows, cols = g.cols, tr = g.tile_rows, tc = g.tile_cols;
  const size_t tile_pixels = static_cast<size_t>(tr) * tc;
  const frame_source source = [&](int64_t f, frame_scratch* s, frame_view* view) {
    const int t = static_cast<int>(f), r0 = g.first_row(t), c0 = g.first_col(t);
    // Each input the map has, its tile's window copied into the worker's scratch.
    const auto window = [&](const auto* whole, auto* copy) {
      using value = typename std::remove_pointer_t<decltype(copy)>::value_type;
      if (!whole) return static_cast<const value*>(nullptr);
      copy->resize(tile_pixels);
      copy_out_window(whole, cols, r0, c0, tr, tc, copy->data());
      return static_cast<const value*>(copy->data());
    };
    view->wrapped = window(map.wrapped, &s->wrapped);
    view->mask = window(map.mask, &s->mask);
    view->weights = window(map.weights, &s->weights);
    view->coherence = window(map.coherence, &s->coherence);
    s->out.resize(tile_pixels);
    view->out = s->out.data();
    view->may_be_empty = true;
    const int i = t / g.across, j = t % g.across;
    view->counted = {g.row_cut[i] - r0, g.row_cut[i + 1] - g.row_cut[i], g.col_cut[j] - c0,
                     g.col_cut[j + 1] - g.col_cut[j]};
    return engine_status();
  };
  tile_assembly assembly(g, map.out);
  const frame_finished finished = [&](int64_t f, const frame_view& view) {
    assembly.add(static_cast<int>(f), view.out);
    if (pages_done) pages_done();
    if (tile_done) tile_done();
    return engine_status();
  };
  PHASE_TRY(unwrap_frames(ops, tr, tc, settings, g.count(), plan.workers, names, count_residues, source,
                          &report->tiles, cancel, finished));
  assembly.finish(map.wrapped, host_threads_of(ops), &report->join, pages_done);
  report->empty_tiles = assembly.empty_tiles();

  // The tiles counted the residues of their overlaps twice (their invalid
  // and decorrelated pixels they count in their cores alone); the map's own
  // count, where one was made, replaces theirs. It runs in blocks of rows,
  // each block's last row the next one's first, so that a map read from a
  // file is read a block at a time.
  const size_t n = static_cast<size_t>(rows) * cols;
  if (report->tiles.residues > 0) {
    size_t residues = 0;
    const int block = std::max(2, static_cast<int>(kResidueBlockPixels / static_cast<size_t>(cols)));
    std::vector<unsigned char> valid;
    for (int r0 = 0; r0 + 1 < rows; r0 += block - 1) {
      const int r1 = std::min(rows, r0 + block);
      const size_t first = static_cast<size_t>(r0) * cols, count = static_cast<size_t>(r1 - r0) * cols;
      valid.resize(count);
      const bool any_invalid =
          mark_valid_pixels(map.wrapped + first, map.mask ? map.mask + first : nullptr, count, valid.data()) != 0;
      residues += count_residues_of(map.wrapped + first, any_invalid ? valid.data() : nullptr, r1 - r0, cols);
      if (pages_done) pages_done();
    }
    report->tiles.residues = residues;
  }

  if (map.labels) {
    std::vector<unsigned char> valid(n);
    const unsigned char* valid_pixels = mark_valid_pixels(map.wrapped, map.mask, n, valid.data()) != 0 ? valid.data() : nullptr;
    std::vector<float> consistency;
    const float* quality = map.coherence;
    float least = settings.least_component_coherence;
    if (!quality) {
      consistency.resize(n);
      estimate_phase_consistency(map.wrapped, valid_pixels, rows, cols, consistency.data(), host_threads_of(ops));
      quality = consistency.data(), least = kLeastConsistency;
    }
    label_components(valid_pixels, quality, rows, cols, settings.smallest_component, least, map.labels);
  }
  return engine_status();
}

engine_status unwrap_frames_in_tiles(const backend_ops& ops, const unwrap_settings& settings, const tile_plan& plan,
                                     const frame_names& names, int64_t count, bool count_residues,
                                     const frame_source& source, stack_report* report, tile_join_report* joins,
                                     const std::atomic<bool>* cancel, const std::function<void()>& tile_done,
                                     const std::function<void()>& pages_done) {
  *report = stack_report(), *joins = tile_join_report();
  // Messages name the map, not its tiles as frames.
  frame_names map_names = names;
  map_names.stack = false;
  const auto start = std::chrono::steady_clock::now();
  engine_status status;
  for (int64_t f = 0; f < count && status.ok(); ++f) {
    frame_scratch whole;
    frame_view map;
    status = source(f, &whole, &map);
    tiled_report tiled;
    if (status.ok())
      status = unwrap_in_tiles(ops, settings, plan, map_names, map, &tiled, cancel, tile_done, count_residues,
                               pages_done);
    if (status.ok()) add_tiled_frame(tiled, plan, report, joins);
  }
  report->unwrap.ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  return status;
}
