#pragma once
// Command line of the unwrap tool.
#include <array>
#include <string>
#include <vector>

#include "backends/backend_choice.h"
#include "io/phase_formats.h"
#include "solve/methods/tiled_unwrap.h"
#include "solve/methods/unwrap_settings.h"

struct unwrap_options {
  std::string input, output, preview, mask, weights, coherence, conncomp;
  // -o DIR: every file named is an input, each written to DIR under its own name.
  std::string output_dir;
  std::vector<std::string> inputs;
  int rows = 0, cols = 0;  // from --shape; 0 when not given
  int band = 0;            // from --band: the input's band, read through GDAL; 0 when not given
  int threads = 0;         // from --threads: the host threads the work may use; 0: every core
  raw_order order = raw_order::row_major;
  unwrap_settings settings;
  device_choice device = device_choice::automatic;
  bool quiet = false;
  bool overwrite = false;  // an existing output may be replaced
  bool help = false;
  bool version = false;    // -V, --version: print the version and stop
  bool volume = false;     // --volume: a 3-D input is one volume (z, y, x), not a stack of maps
  std::array<bool, 3> wraps{false, false, false};  // --wrap-around: the axes z, y, x that are periodic
  tile_request tiles;      // --max-memory, --tiles, --tile-overlap
  bool dry_run = false;    // --dry-run: say what would run and the memory it needs, and stop
};

// A size as --max-memory takes it: bytes, or a whole or decimal number with
// K, M, G or T (powers of 1024, an optional B or iB after them). False where
// the text is not one.
bool parse_memory_size(const std::string& text, size_t* bytes);

extern const char* const kUnwrapUsage;

// Parses argv; a usage error is a bad_input status with its message.
engine_status parse_unwrap_options(int argc, char** argv, unwrap_options* options);
