/*
 * Turns the command line into an unwrap_options record, or into a bad_input failure whose message
 * says what was expected. parse_unwrap_options makes one pass over argv: file names are gathered
 * in a list, short options are rewritten to their long names, and helpers that parse counts,
 * shapes, axes and sizes return false on bad text, which becomes the message. Only after the pass
 * are the gathered names assigned, since their meaning depends on whether an output folder was
 * given anywhere. Options are checked one at a time; conflicts between them, such as --weights
 * with --coherence, are not tested here.
 */
#include "cli/unwrap_options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

// The parser assigns no defaults: an option that is not given leaves its field as the caller
// passed it. The defaults quoted in this text therefore have to agree with the record's initial
// values, and the option names with the two tables and the branches below.
const char* const kUnwrapUsage =
    "usage: unwrap INPUT OUTPUT [--method auto|ls|irls|laplacian|mcf|quality] [--refine N|auto]\n"
    "              [--mask FILE] [--weights FILE] [--coherence FILE] [--nlooks N]\n"
    "              [--conncomp FILE] [--conncomp-min-size FRACTION] [--conncomp-coherence C]\n"
    "              [--volume] [--wrap-around AXES]\n"
    "              [--shape ROWSxCOLS] [--order row|col] [--band N]\n"
    "              [--transform fft|gemm] [--device auto|cpu|cuda] [--preview FILE.png]\n"
    "              [--max-memory SIZE] [--tiles RxC] [--tile-overlap N] [--dry-run]\n"
    "              [--threads N] [--overwrite] [-q|--quiet] [-h|--help] [-V|--version]\n"
    "       unwrap INPUT... -o DIR [options]\n"
    "\n"
    "Unwraps a 2-D wrapped phase map of any size, or a stack of them frame by\n"
    "frame, and writes the continuous phase in the same shape.\n"
    "\n"
    "Formats, chosen by extension, for INPUT and OUTPUT:\n"
    "  .npy         2-D (rows, cols) or a 3-D stack (frames, rows, cols); float32,\n"
    "               float64 or complex, C or Fortran order (written as float32, C\n"
    "               order); masks and weights may also be bool or any integer type\n"
    "  .tif .tiff   one channel of floats, complex floats or integers; a multi-page\n"
    "               file is a stack, a page a frame (overviews are passed over)\n"
    "  .bin .raw    headerless little-endian float32, one map; needs --shape\n"
    "  GeoTIFFs, and files but .npy with an ENVI .hdr or ISCE .xml beside them or a\n"
    "  .vrt, are read through GDAL: nodata pixels are invalid, and a .tif output\n"
    "  keeps the input's CRS, geotransform, nodata value and band description\n"
    "A complex input (an interferogram) is unwrapped as its phase, the argument;\n"
    "its amplitude is not used, and a pixel of amplitude 0 is invalid.\n"
    "\n"
    "  --method auto          ls where the wrapped gradients have residues in at most\n"
    "                         0.05 % of their 2x2 loops of valid pixels, else mcf\n"
    "                         (default)\n"
    "  --method ls            least squares of the wrapped differences\n"
    "  --method irls          reweighted least squares towards an L1 fit, for heavy noise\n"
    "  --method laplacian     the Laplacian estimate of phase_unwrap (no invalid pixels)\n"
    "  --method mcf           minimum L1-norm corrections by a minimum-cost flow (on the\n"
    "                         CPU); unless --weights is given, each gradient is taken\n"
    "                         nearest the mean of those around it, and a turn costs\n"
    "                         more the further it takes it from that mean; then a\n"
    "                         pixel more than half a turn from the plane fitted to\n"
    "                         its 9x9 neighbours, where they lie near one, goes to\n"
    "                         the turn nearest it; each separate region of valid\n"
    "                         pixels gets its own constant\n"
    "  --method quality       quality-guided region growing (on the CPU): the most\n"
    "                         reliable differences first, by their wrapped second\n"
    "                         differences; no weights\n"
    "  --volume               a 3-D input is one volume (z, y, x), unwrapped jointly by\n"
    "                         ls, quality or auto (which takes quality where more than\n"
    "                         0.05 % of the loops of its three planes hold a residue);\n"
    "                         a mask or weights file is the whole volume or one slice\n"
    "  --wrap-around AXES     the axes that are periodic, the last sample beside the\n"
    "                         first: y, x or y,x for a map, any of z,y,x for a volume\n"
    "                         (ls, quality, mcf for a map, or auto)\n"
    "  --refine N|auto        rounds of residual correction (default 0); auto stops once\n"
    "                         no 2*pi integer changes, after at most 8 rounds\n"
    "  --mask FILE            same formats and shape as INPUT (or one frame for every\n"
    "                         frame of a stack); nonzero marks valid pixels. NaN and\n"
    "                         infinite input pixels are invalid too; invalid pixels are\n"
    "                         left out of the fit and come out as NaN\n"
    "  --weights FILE         per-pixel quality in [0, 1], shaped like --mask; an edge\n"
    "                         weighs the smaller of its two pixels' (ls, irls, mcf).\n"
    "                         Integer weights are divided by their type's largest value\n"
    "  --coherence FILE       interferometric coherence in [0, 1], shaped like --mask;\n"
    "                         each pixel weighs v0 / (v0 + v), v the phase variance its\n"
    "                         coherence allows (Cramer-Rao, (1 - g^2) / (2 N g^2)) and\n"
    "                         v0 = 0.25 rad^2, so that decorrelated ground weighs\n"
    "                         nearly nothing; not with --weights\n"
    "  --nlooks N             looks averaged into each coherence value (default 1)\n"
    "  --conncomp FILE        also write the connected components, uint32 labels in\n"
    "                         FILE's format: 0 where a pixel is invalid, below the\n"
    "                         coherence threshold or in a small region; 1, 2, ... for\n"
    "                         the regions they leave (largest first), each unwrapped\n"
    "                         consistently up to a constant of its own\n"
    "  --conncomp-min-size F  regions smaller than this fraction of the map are 0\n"
    "                         (default 0.001)\n"
    "  --conncomp-coherence C with --coherence, pixels below C are 0 (default 0.3)\n"
    "  --shape ROWSxCOLS      size of .bin/.raw files, e.g. 480x640\n"
    "  --band N               the input's band, from 1 (read through GDAL; default 1)\n"
    "  --order row|col        element order of .bin/.raw files (default row, as every\n"
    "                         raster tool writes them; col for phase_unwrap's files)\n"
    "  --transform fft|gemm   fast DCT (default) or dense products with DCT matrices\n"
    "  --device auto|cpu|cuda CUDA when built and a GPU answers, else the CPU (default auto)\n"
    "  -o, --output-dir DIR   every file named is an input, written to DIR under its\n"
    "                         own name; inputs of one shape share one plan and one\n"
    "                         set of buffers, their frames side by side, as a stack's.\n"
    "                         The mask and weights serve every input; not with\n"
    "                         --coherence, --conncomp, --preview, --volume or\n"
    "                         --wrap-around\n"
    "  --max-memory SIZE      the memory the run may take, as 4G or 500M: a map whose\n"
    "                         whole solve does not fit is unwrapped in overlapping\n"
    "                         tiles, side by side, joined by whole turns voted in\n"
    "                         their overlaps; fails where not even one tile fits\n"
    "  --tiles RxC            unwrap each map in R x C tiles, as 4x4\n"
    "  --tile-overlap N       pixels each tile shares with the next (default 64, at\n"
    "                         least 2)\n"
    "  --dry-run              print what would run (the tiles, if any) and the memory\n"
    "                         it needs, and stop: nothing is unwrapped or written\n"
    "  --threads N            host threads the work may use (default: every core); on\n"
    "                         a machine whose cores are busy, fewer run faster\n"
    "  --preview FILE.png     also write an 8-bit grey picture of the result, min to max\n"
    "  --overwrite            replace an existing OUTPUT or preview; without it an\n"
    "                         existing one is refused and left as it is. An output\n"
    "                         that is the input, the mask or the weights file is\n"
    "                         always refused\n"
    "  -q, --quiet            no summary line on stderr\n"
    "  -h, --help             show this text\n"
    "  -V, --version          show the version\n"
    "  --                     every argument after it is a file, even one that\n"
    "                         starts with '-'\n"
    "  -                      as INPUT, a .npy read from standard input; as OUTPUT, a\n"
    "                         .npy written to standard output (./- names a file)\n"
    "\n"
    "Exit status: 0 done, 2 bad input or usage, 3 the output could not be written,\n"
    "             4 out of memory or a device failure.\n";

namespace {

// Accepts digits only, so signs, spaces and decimal points are refused, while leading zeros pass
// ("007" gives 7). "0" is written to *value before the result turns false, so callers that allow
// zero test for it first.
bool parse_positive(const std::string& text, int* value) {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so std::stoi below cannot throw
  // for range; the empty string would make it throw too.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *value = std::stoi(text);
  return *value > 0;
}

// Splits at the first x of either case: "480x640" gives 480 and 640. A second x stays in the
// right-hand part and fails its digit check, so "4x4x4" is refused, as is a missing side. *rows
// may already be written when the columns fail.
bool parse_shape(const std::string& text, int* rows, int* cols) {
  const size_t x = text.find_first_of("xX");
  return x != std::string::npos && parse_positive(text.substr(0, x), rows) &&
         parse_positive(text.substr(x + 1), cols);
}

// Axes among z, y and x, separated by commas.
bool parse_axes(const std::string& text, std::array<bool, 3>* axes) {
  *axes = {false, false, false};
  // Each round takes the name between start and the next comma. "y,x" sets the second and third
  // flags; repeating an axis changes nothing. The flags are cleared beforehand, so a repeated
  // option replaces the earlier axes instead of adding to them.
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == "z") (*axes)[0] = true;
    else if (name == "y") (*axes)[1] = true;
    else if (name == "x") (*axes)[2] = true;
    else return false;
    if (comma == std::string::npos) return true;
    // After a trailing comma start equals the text's length, where substr is still valid and gives
    // an empty name; that matches no axis, so "y," is refused.
    start = comma + 1;
  }
}

// The options that take a value, and those that take none.
const char* const kValueOptions[] = {
    "--shape",   "--order",     "--transform", "--device",   "--preview",           "--method",
    "--refine",  "--mask",      "--weights",   "--coherence", "--nlooks",           "--conncomp",
    "--conncomp-min-size",      "--conncomp-coherence",       "--band",     "--wrap-around", "--output-dir", "--threads",
    "--max-memory", "--tiles",  "--tile-overlap"};
// This table serves only the spelling suggestions; the parser compares the flag names itself, so a
// new flag has to be added in both places.
const char* const kFlagOptions[] = {"--help", "--version", "--quiet", "--overwrite", "--volume", "--dry-run"};

// Matches whole names only, with no abbreviations. By the time the parser asks, the flags have
// been dealt with, so false means that the option is unknown.
bool is_value_option(const std::string& arg) {
  for (const char* name : kValueOptions)
    if (arg == name) return true;
  return false;
}

// The edit distance between two short words.
size_t edit_distance(const std::string& a, const std::string& b) {
  // One row of the usual table is enough: after round i, row[j] is the number of single-character
  // insertions, deletions and replacements that turn the first i characters of a into the first j
  // of b. Before the first round that is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's value from one column to the left, which the update in place
    // would otherwise overwrite before it is used.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three choices are to drop a character of a, to add one of b, or to replace one, which
      // is free where they are equal. For "--tile" and "--tiles" the last cell is min(2 + 1, 0 +
      // 1, 1 + 1) = 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown option '--x'", and the nearest option's name where one is near.
std::string unknown_option(const std::string& arg) {
  std::string best;
  // The comparison below is strict, so a distance of 3 gives no suggestion, and among equally near
  // names the first in table order wins, options with a value before flags. "--tile" is one edit
  // from "--tiles" and gets that hint.
  size_t best_distance = 3;  // at most two edits away
  const auto consider = [&](const char* name) {
    const size_t d = edit_distance(arg, name);
    if (d < best_distance) best_distance = d, best = name;
  };
  for (const char* name : kValueOptions) consider(name);
  for (const char* name : kFlagOptions) consider(name);
  return "unknown option '" + arg + "'" + (best.empty() ? std::string() : "; did you mean '" + best + "'?");
}

}  // namespace

// Reads a decimal number with an optional unit of either case, in powers of 1024: "2.5G" is 2.5 *
// 1073741824 = 2684354560 bytes, and "4G", "4GB" and "4GiB" are the same. No unit, or B alone,
// means bytes. *bytes is written only on success; zero is accepted here and refused by the caller.
bool parse_memory_size(const std::string& text, size_t* bytes) {
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  // The scan stops at the first character that is neither a digit nor a dot, so i == 0 means there
  // is no number in front, as in "G" or "-1G".
  if (i == 0 || i > 20) return false;
  char* end = nullptr;
  // A named copy, because end points into its characters and is read after the call. Cutting the
  // text here also keeps strtod from reading an exponent or a hexadecimal prefix: in "1e3" the
  // "e3" is left over as a unit and refused.
  const std::string number = text.substr(0, i);
  const double value = std::strtod(number.c_str(), &end);
  // Text left after the number means that the dots do not form one: strtod stops at the second dot
  // of "1.2.3" and converts nothing of a lone ".".
  if (*end != '\0' || !(value >= 0)) return false;
  std::string unit = text.substr(i);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double scale = 1;
  // The first letter sets the scale, and then only nothing, "B" or "IB" may follow. Whatever else
  // remains in unit makes the size invalid further down.
  if (!unit.empty() && std::string("KMGT").find(unit[0]) != std::string::npos) {
    scale = unit[0] == 'K' ? 1024.0 : unit[0] == 'M' ? 1048576.0 : unit[0] == 'G' ? 1073741824.0 : 1099511627776.0;
    unit = unit.substr(1);
    if (unit == "IB" || unit == "B") unit.clear();
  } else if (unit == "B") {
    unit.clear();
  }
  if (!unit.empty()) return false;
  const double total = value * scale;
  // Checked while still a double, since converting a value too large for size_t is undefined; 1e18
  // fits a 64-bit one. The conversion then drops any fraction of a byte.
  if (total > 1e18) return false;
  *bytes = static_cast<size_t>(total);
  return true;
}

// Files and options may come in any order, and when an option with a value is repeated the last
// one wins. Several branches store a number before testing its upper limit, so after a failure the
// record can hold refused values and must not be used.
engine_status parse_unwrap_options(int argc, char** argv, unwrap_options* o) {
  const auto usage_error = [](const std::string& message) { return PHASE_FAILURE(failure_kind::bad_input, message); };
  std::vector<std::string> positional;
  bool options_ended = false;  // after "--", every argument is a file
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    // A lone "-" counts as a file, as does an empty argument, which has to be tested before arg[0]
    // is looked at. Since options_ended comes first, a second "--" is a file name.
    if (options_ended || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // The short forms.
    if (arg == "-h") arg = "--help";
    else if (arg == "-V") arg = "--version";
    else if (arg == "-q") arg = "--quiet";
    else if (arg == "-o") arg = "--output-dir";
    else if (arg.compare(0, 2, "--") != 0)
      return usage_error("unknown option '" + arg + "'; a file whose name starts with '-' goes after '--'");
    // Splits at the first '=' only, so "--mask=a=b.npy" keeps "a=b.npy" as its value. The short
    // forms were matched whole above, so "-o=DIR" has already been refused.
    const size_t eq = arg.find('=');
    const bool inline_value = eq != std::string::npos;
    if (inline_value) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--help" || arg == "--version") {
      (arg == "--help" ? o->help : o->version) = true;
      // Returns at once, so that help or the version can be asked for without naming files.
      // Arguments before it have been checked, those after it are not read.
      return {};
    }
    // The names here and the chain of choices below go together: the last choice is overwrite, so
    // a flag added to this condition alone would set that field.
    if (arg == "--quiet" || arg == "--overwrite" || arg == "--volume" || arg == "--dry-run") {
      if (inline_value) return usage_error("option '" + arg + "' takes no value");
      (arg == "--quiet"    ? o->quiet
       : arg == "--volume" ? o->volume
       : arg == "--dry-run" ? o->dry_run
                            : o->overwrite) = true;
      continue;
    }
    if (!is_value_option(arg)) return usage_error(unknown_option(arg));
    // Tests whether '=' was present, not whether the value is empty: "--mask=" passes an empty
    // value on to its branch and does not consume the next argument.
    if (!inline_value) {
      if (i + 1 >= argc) {
        return usage_error("option '" + arg + "' needs a value");
      }
      // Advancing i keeps the loop from reading the value again as a file or an option. The
      // argument is taken whatever it looks like, so "--mask -- " does not end the options.
      value = argv[++i];
    }
    if (arg == "--shape") {
      if (!parse_shape(value, &o->rows, &o->cols)) {
        return usage_error("--shape takes ROWSxCOLS with two positive whole numbers, not '" + value + "'");
      }
    } else if (arg == "--order") {
      if (value != "row" && value != "col") {
        return usage_error("--order takes row or col, not '" + value + "'");
      }
      // Both spellings were checked just above, so anything but "row" is "col" here.
      o->order = value == "row" ? raw_order::row_major : raw_order::col_major;
    } else if (arg == "--transform") {
      if (value != "fft" && value != "gemm") {
        return usage_error("--transform takes fft or gemm, not '" + value + "'");
      }
      o->settings.transform = value == "gemm" ? transform_kind::gemm : transform_kind::fft;
    } else if (arg == "--device") {
      if (!device_from_name(value.c_str(), &o->device)) {
        return usage_error("--device takes auto, cpu or cuda, not '" + value + "'");
      }
    } else if (arg == "--method") {
      if (!method_from_name(value.c_str(), &o->settings.method)) {
        return usage_error("--method takes auto, ls, irls, laplacian, mcf or quality, not '" + value + "'");
      }
    } else if (arg == "--refine") {
      int rounds = 0;
      if (value == "auto")
        o->settings.refine = kRefineAuto;
      else if (value == "0")
        o->settings.refine = 0;
      else if (parse_positive(value, &rounds) && rounds <= 1000)
        o->settings.refine = rounds;
      else {
        return usage_error("--refine takes auto or a whole number from 0 to 1000, not '" + value + "'");
      }
    } else if (arg == "--wrap-around") {
      // Only the names are checked: z is accepted here even when the input is a single map.
      if (!parse_axes(value, &o->wraps))
        return usage_error("--wrap-around takes axes among z, y and x, as y,x, not '" + value + "'");
    } else if (arg == "--threads") {
      if (!parse_positive(value, &o->threads) || o->threads > 1024)
        return usage_error("--threads takes a whole number from 1 to 1024, not '" + value + "'");
    } else if (arg == "--max-memory") {
      // A size such as "0.5B" parses but truncates to 0 bytes, so zero is tested on the result and
      // not on the text.
      if (!parse_memory_size(value, &o->tiles.max_memory) || o->tiles.max_memory == 0)
        return usage_error("--max-memory takes a size such as 4G, 500M or 2.5G, not '" + value + "'");
    } else if (arg == "--tiles") {
      // The limit of 1024 holds for each direction separately, not for the number of tiles.
      if (!parse_shape(value, &o->tiles.down, &o->tiles.across) || o->tiles.down > 1024 || o->tiles.across > 1024)
        return usage_error("--tiles takes RxC, two whole numbers from 1 to 1024, as 4x4, not '" + value + "'");
    } else if (arg == "--tile-overlap") {
      if (value == "0")
        o->tiles.overlap = 0;
      else if (!parse_positive(value, &o->tiles.overlap) || o->tiles.overlap > 100000)
        return usage_error("--tile-overlap takes a whole number of pixels from 0 to 100000, not '" + value + "'");
    } else if (arg == "--output-dir") {
      // An empty folder name has to be refused, because the code after the loop takes an empty
      // output_dir to mean that -o was not given.
      if (value.empty()) return usage_error("--output-dir needs a folder");
      o->output_dir = value;
    } else if (arg == "--mask") {
      o->mask = value;
    } else if (arg == "--weights") {
      o->weights = value;
    } else if (arg == "--coherence") {
      o->coherence = value;
    } else if (arg == "--band") {
      if (!parse_positive(value, &o->band) || o->band > 65535)
        return usage_error("--band takes a band number from 1, not '" + value + "'");
    } else if (arg == "--conncomp") {
      o->conncomp = value;
    } else if (arg == "--conncomp-min-size" || arg == "--conncomp-coherence") {
      char* end = nullptr;
      const double v = std::strtod(value.c_str(), &end);
      // strtod converts nothing from an empty string and leaves end at its terminator, so
      // emptiness needs its own test. It also accepts "nan", for which both comparisons are false;
      // writing the range as a negated condition refuses it.
      if (value.empty() || *end != '\0' || !(v >= 0.0 && v <= 1.0))
        return usage_error(arg + " takes a number from 0 to 1, not '" + value + "'");
      if (arg == "--conncomp-min-size")
        o->settings.smallest_component = v;
      else
        o->settings.least_component_coherence = static_cast<float>(v);
    } else if (arg == "--nlooks") {
      char* end = nullptr;
      const double looks = std::strtod(value.c_str(), &end);
      // A real number is allowed, so 2.5 looks pass; the tests work as for the component options
      // above.
      if (value.empty() || *end != '\0' || !(looks >= 1.0 && looks <= 1e6))
        return usage_error("--nlooks takes a number of looks from 1 to 1000000, not '" + value + "'");
      o->settings.looks = looks;
    } else {
      // The last branch takes whatever is_value_option let through, which at present is --preview
      // alone. A name added to kValueOptions needs a branch of its own above, or its value lands
      // here.
      o->preview = value;
    }
  }
  // With a folder, each gathered name is an input, so "a.npy b.npy -o out" gives two inputs and
  // leaves o->output untouched. This has to wait for the end of the loop, as -o may follow the
  // files.
  if (!o->output_dir.empty()) {
    if (positional.empty()) return usage_error("-o " + o->output_dir + " needs at least one INPUT file");
    o->inputs = positional;
    // The first input is also stored as the single one, so that o->input is set in both forms of
    // the command.
    o->input = positional[0];
    return {};
  }
  // Without a folder the count must be exactly two, in the order input, output; a "-" counts as
  // one of them. In this form o->inputs is not filled.
  if (positional.size() != 2) {
    return usage_error(positional.size() < 2 ? "needs an INPUT and an OUTPUT file"
                                             : "more than two files given; for several inputs, give -o DIR");
  }
  o->input = positional[0];
  o->output = positional[1];
  return {};
}
