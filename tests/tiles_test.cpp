// Maps in tiles: the grid's geometry, the join of tiles by their overlaps'
// votes, the plan under a memory budget, and tiled runs against whole ones.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gpu/device.h"
#include "solve/methods/connected_components.h"
#include "solve/methods/tiled_unwrap.h"
#include "solve/tiles/tile_grid.h"
#include "solve/tiles/tile_join.h"

namespace {

const double kTwoPi = 6.283185307179586;

float wrapped(double phase) { return static_cast<float>(std::remainder(phase, kTwoPi)); }

// A smooth surface of many turns with noise of sigma rad, and its truth.
std::vector<float> noisy_surface(int rows, int cols, double sigma, unsigned seed, std::vector<double>* truth) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<float> psi(static_cast<size_t>(rows) * cols);
  truth->resize(psi.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      (*truth)[i] = 9.0 * std::sin(c / 23.0) * std::cos(r / 19.0) + 0.35 * c + 0.2 * r;
      psi[i] = wrapped((*truth)[i] + noise(rng));
    }
  return psi;
}

// The share of pixels valid in both on the turn of a that most share with b.
double same_turns(const std::vector<float>& a, const std::vector<float>& b) {
  std::map<long long, size_t> turns;
  size_t counted = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
    ++counted, ++turns[std::llround((a[i] - b[i]) / kTwoPi)];
  }
  size_t best = 0;
  for (const auto& [k, n] : turns) best = std::max(best, n);
  return counted ? static_cast<double>(best) / counted : 0.0;
}

// The map whole, into map.out (and map.labels where given), as the tool
// runs a map of one frame.
stack_report unwrap_whole(const frame_view& map, const unwrap_settings& settings, int rows, int cols) {
  const frame_names names{"map.npy", "", false, "coherence.npy", {}};
  stack_report report;
  const frame_source source = [&](int64_t, frame_scratch*, frame_view* view) {
    *view = map;
    return engine_status();
  };
  EXPECT_TRUE(unwrap_frames(cpu_backend(), rows, cols, settings, 1, 1, names, false, source, &report).ok());
  return report;
}

// The same map in down x across tiles, on 4 threads.
tiled_report unwrap_tiled(const frame_view& map, const unwrap_settings& settings, int rows, int cols, int down,
                          int across, int overlap, const map_extras& extras) {
  tile_request request;
  request.down = down, request.across = across, request.overlap = overlap;
  tile_plan plan;
  EXPECT_TRUE(plan_tiles(rows, cols, settings, request, 0, extras, true, 4, &plan).ok());
  const frame_names names{"map.npy", "", false, "coherence.npy", {}};
  tiled_report report;
  const engine_status status = unwrap_in_tiles(cpu_backend(), settings, plan, names, map, &report);
  EXPECT_TRUE(status.ok()) << status.message;
  return report;
}

TEST(TileGrid, CoresCutTheMapThroughTheMiddleOfEachOverlap) {
  struct axis_case {
    int n, k, overlap;
  };
  for (const axis_case& a : {axis_case{1000, 1, 64}, axis_case{1000, 3, 64}, axis_case{1001, 7, 33},
                             axis_case{97, 2, 2}, axis_case{640, 5, 100}}) {
    tile_grid g;
    ASSERT_EQ(make_tile_grid(a.n, 50, a.k, 1, a.overlap, &g), "") << a.n << " in " << a.k;
    ASSERT_EQ(g.row_cut.front(), 0);
    ASSERT_EQ(g.row_cut.back(), a.n);
    for (int i = 0; i < a.k; ++i) {
      const int start = g.row_start[i], end = start + g.tile_rows;
      EXPECT_GE(start, 0);
      EXPECT_LE(end, a.n);
      EXPECT_LT(g.row_cut[i], g.row_cut[i + 1]);
      // The core lies inside the tile, half the overlap in from any edge
      // that is not the map's.
      EXPECT_GE(g.row_cut[i], start + (i > 0 ? a.overlap / 2 : 0)) << a.n << " in " << a.k << ", tile " << i;
      EXPECT_LE(g.row_cut[i + 1], end - (i + 1 < a.k ? a.overlap / 2 : 0)) << a.n << " in " << a.k << ", tile " << i;
      if (i > 0) {
        EXPECT_GE(g.row_start[i - 1] + g.tile_rows - start, a.overlap);
      }
    }
  }
  tile_grid g;
  EXPECT_NE(make_tile_grid(100, 100, 20, 1, 8, &g), "");  // tiles smaller than the least side
  EXPECT_NE(make_tile_grid(100, 100, 2, 1, 120, &g), "");  // an overlap larger than the map
  EXPECT_NE(make_tile_grid(100, 100, 2, 1, 1, &g), "");    // too little overlap to join by
  EXPECT_EQ(make_tile_grid(100, 100, 1, 1, 0, &g), "");    // one tile needs none
}

// Tiles that agree with the truth up to turns of their own, one overlap
// spoiled on a fifth of its pixels: the votes still put every tile on one
// constant, and count the spoiled pixels' votes as dissent (twice where a
// pixel lies in the overlaps with two neighbours).
TEST(TileJoin, TheVotesOfAnOverlapOutweighItsSpoiledPixels) {
  tile_grid g;
  ASSERT_EQ(make_tile_grid(120, 150, 2, 3, 20, &g), "");
  const int tile_turns[6] = {0, 3, -2, 5, 1, -4};
  tile_join join(g);
  size_t spoiled = 0;
  for (int t = 0; t < g.count(); ++t) {
    std::vector<float> out(static_cast<size_t>(g.tile_rows) * g.tile_cols);
    std::vector<unsigned char> valid(out.size(), 1);
    for (int r = 0; r < g.tile_rows; ++r)
      for (int c = 0; c < g.tile_cols; ++c) {
        const int y = g.first_row(t) + r, x = g.first_col(t) + c;
        double phase = 0.3 * x + 0.2 * y + kTwoPi * tile_turns[t];
        // Tile 1's right strip (its overlap with tile 2), one pixel in five a turn off.
        if (t == 1 && c >= g.col_start[2] - g.col_start[1] && (r * 7 + c) % 5 == 0)
          phase += kTwoPi, spoiled += r >= g.row_start[1] - g.row_start[0] ? 2 : 1;
        out[static_cast<size_t>(r) * g.tile_cols + c] = static_cast<float>(phase);
      }
    std::vector<uint32_t> labels(out.size());
    const uint32_t regions = label_components(valid.data(), nullptr, g.tile_rows, g.tile_cols, 0.0, 0.0f, labels.data());
    join.record(t, out.data(), labels.data(), regions);
  }
  tile_join_report report;
  join.decide(&report);
  for (int t = 0; t < g.count(); ++t) EXPECT_EQ(join.turns(t, 1) + tile_turns[t], tile_turns[0]) << "tile " << t;
  EXPECT_EQ(report.links, 7u);  // 3 pairs down and 4 across
  EXPECT_EQ(report.dissent, spoiled);
}

TEST(TilePlan, TheBudgetSetsTheTilesAndTheWorkersSideBySide) {
  unwrap_settings settings;
  map_extras extras;
  const int rows = 2048, cols = 2048;
  const size_t resident = 8u * rows * cols;
  tile_plan plan;
  // No budget, or one the whole map fits: the whole map.
  ASSERT_TRUE(plan_tiles(rows, cols, settings, tile_request(), resident, extras, true, 8, &plan).ok());
  EXPECT_FALSE(plan.grid.tiled());
  tile_request roomy;
  roomy.max_memory = size_t{4} << 30;
  ASSERT_TRUE(plan_tiles(rows, cols, settings, roomy, resident, extras, true, 8, &plan).ok());
  EXPECT_FALSE(plan.grid.tiled());
  // A budget below the whole map's need: tiles, within it.
  const size_t whole = plan.total();
  tile_request tight;
  tight.max_memory = whole / 3;
  ASSERT_TRUE(plan_tiles(rows, cols, settings, tight, resident, extras, true, 8, &plan).ok());
  EXPECT_TRUE(plan.grid.tiled());
  EXPECT_LE(plan.total(), tight.max_memory);
  EXPECT_GE(plan.workers, 1);
  // Less than the inputs and result take: nothing fits, and it says so.
  tile_request tiny;
  tiny.max_memory = resident / 2;
  const engine_status s = plan_tiles(rows, cols, settings, tiny, resident, extras, true, 8, &plan);
  EXPECT_EQ(s.kind, failure_kind::out_of_memory);
  EXPECT_NE(s.message.find("is too small for this 2048 x 2048 map"), std::string::npos) << s.message;
  // A grid asked for that cannot cut the map.
  tile_request many;
  many.down = 2, many.across = 1, many.overlap = 3000;
  EXPECT_EQ(plan_tiles(rows, cols, settings, many, resident, extras, true, 8, &plan).kind, failure_kind::bad_input);
}

// A noisy map, a block masked out that leaves one tile without a valid
// pixel, and scattered invalid pixels: in tiles it comes out on the whole
// map's turns, by the flow and by least squares.
TEST(TiledUnwrap, TilesComeOutOnTheWholeMapsTurns) {
  const int rows = 300, cols = 360;
  std::vector<double> truth;
  std::vector<float> psi = noisy_surface(rows, cols, 0.45, 5, &truth);
  std::vector<unsigned char> mask(psi.size(), 1);
  for (int r = 0; r < 125; ++r)
    for (int c = 0; c < 150; ++c) mask[static_cast<size_t>(r) * cols + c] = 0;
  for (size_t i = 0; i < mask.size(); i += 97) mask[i] = 0;
  for (const unwrap_method method : {unwrap_method::automatic, unwrap_method::ls}) {
    unwrap_settings settings;
    settings.method = method;
    frame_view map;
    map.wrapped = psi.data(), map.mask = mask.data();
    std::vector<float> whole(psi.size()), tiled(psi.size());
    map.out = whole.data();
    const stack_report report = unwrap_whole(map, settings, rows, cols);
    map.out = tiled.data();
    const tiled_report tiles = unwrap_tiled(map, settings, rows, cols, 3, 3, 16, map_extras());
    EXPECT_EQ(tiles.empty_tiles, 1u);
    for (size_t i = 0; i < psi.size(); ++i) {
      ASSERT_EQ(std::isnan(tiled[i]), mask[i] == 0) << "pixel " << i;
      if (mask[i]) {
        ASSERT_NEAR(std::remainder(tiled[i] - psi[i], kTwoPi), 0.0, 1e-4) << "pixel " << i;
      }
    }
    EXPECT_GE(same_turns(tiled, whole), 0.9999) << method_name(method);
    // The map's residues, not the tiles' with their overlaps twice.
    EXPECT_EQ(tiles.tiles.residues, report.residues) << method_name(method);
    EXPECT_LE(tiles.join.dissent, tiles.join.votes / 1000) << method_name(method);
  }
}

// A lake of decorrelated ground across the cuts between tiles, with a
// coherence map: the components, labelled over the whole map after the
// join, are the whole run's, and the coherent ground is on its turns.
TEST(TiledUnwrap, ComponentsRunOnAcrossTheTiles) {
  const int rows = 240, cols = 280;
  std::vector<double> truth;
  std::vector<float> psi = noisy_surface(rows, cols, 0.2, 9, &truth);
  std::vector<float> coherence(psi.size(), 0.9f);
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> any_phase(-3.14159, 3.14159);
  for (int r = 80; r < 170; ++r)
    for (int c = 90; c < 200; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      coherence[i] = 0.05f, psi[i] = static_cast<float>(any_phase(rng));
    }
  unwrap_settings settings;
  frame_view map;
  map.wrapped = psi.data(), map.coherence = coherence.data();
  std::vector<float> whole(psi.size()), tiled(psi.size());
  std::vector<uint32_t> whole_labels(psi.size()), tiled_labels(psi.size());
  map.out = whole.data(), map.labels = whole_labels.data();
  unwrap_whole(map, settings, rows, cols);
  map_extras extras;
  extras.coherence = extras.labels = true;
  map.out = tiled.data(), map.labels = tiled_labels.data();
  unwrap_tiled(map, settings, rows, cols, 2, 3, 24, extras);
  EXPECT_EQ(tiled_labels, whole_labels);
  std::vector<float> coherent_whole, coherent_tiled;
  for (size_t i = 0; i < psi.size(); ++i)
    if (coherence[i] > 0.5f) coherent_whole.push_back(whole[i]), coherent_tiled.push_back(tiled[i]);
  EXPECT_EQ(same_turns(coherent_tiled, coherent_whole), 1.0);
}

}  // namespace
