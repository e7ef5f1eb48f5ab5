// The unwrap tool as a user runs it: formats, results, messages, exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "io/npy_format.h"
#include "io/raw_format.h"
#include "io/tiff_format.h"
#include "io_check.h"
#include "run_program.h"
#include "synthetic_phase.h"
#include "test_support.h"

namespace {

using test_support::scratch_dir;

// Builds a test map and its answer together: *truth receives the unwrapped surface, and the
// returned image holds the same values wrapped. The old content of *truth is replaced, so after
// several calls with one vector it matches just the last map. Pixels lie row after row, pixel (r,
// c) at r * cols + c, and frames and stack keep their defaults, which makes the result a single
// 2-D map.
float_image surface(int rows, int cols, double amplitude, std::vector<float>* truth) {
  *truth = synthetic_surface(rows, cols, amplitude);
  float_image im;
  im.rows = rows;
  im.cols = cols;
  im.data = wrap_phases(*truth);
  return im;
}

// Stores one map in four files, unwraps each with identical settings and compares the outputs
// float for float. Rows and columns differ (61 and 67), so a reader or writer that mixes up the
// two orders scrambles the map instead of merely transposing it.
TEST(UnwrapTool, EveryFormatInAndOutGivesTheSameResult) {
  scratch_dir dir;
  std::vector<float> truth;
  const float_image wrapped = surface(61, 67, 3.5, &truth);
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("in.npy"), wrapped), &error)) << error;
  ASSERT_TRUE(ok(save_tiff(dir.file("in.tif"), wrapped), &error)) << error;
  ASSERT_TRUE(ok(save_raw(dir.file("in_col.bin"), wrapped, raw_order::col_major), &error)) << error;
  ASSERT_TRUE(ok(save_raw(dir.file("in_row.raw"), wrapped, raw_order::row_major), &error)) << error;

  // Each row pairs a command line with the file it writes. The rows also mix the spellings
  // "--shape 61x67" and "--shape=61x67", so both forms of passing a value are exercised.
  const struct {
    const char* args;
    const char* output;
  } runs[] = {
      {"in.npy out.npy --method laplacian --refine 0", "out.npy"},
      {"in.tif out.tiff --method laplacian --refine 0", "out.tiff"},
      {"in_col.bin out.bin --shape 61x67 --order col --method laplacian --refine 0", "out.bin"},
      {"in_row.raw out_row.raw --shape=61x67 --order row --method=laplacian --refine=0", "out_row.raw"},
      // Headerless files are row-major unless --order says otherwise.
      {"in_row.raw out_default.raw --shape 61x67 --method laplacian --refine 0", "out_default.raw"},
  };
  // Stays empty until the first run has been checked, then holds that run's pixels as the baseline
  // for the later ones.
  std::vector<float> first;
  for (const auto& run : runs) {
    const program_run r = run_program(dir.str(), UNWRAP_EXE, run.args);
    ASSERT_EQ(r.status, 0) << run.args << "\n" << r.err;
    // regex_match has to cover the whole of stderr, so an extra warning line fails the test as
    // surely as a wrong number. No --device is given, which is why either back end is accepted.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("unwrap: 61 x 67, method laplacian, 0 refinements, 0 CG iterations, transform fft, back end (CPU|CUDA) "
                          "\\(.+\\), 0 invalid pixels, [0-9.]+ ms\n")))
        << r.err;
    float_image out;
    const std::string path = dir.file(run.output);
    const std::string ext = file_extension(path);
    // The loader follows the extension, and for headerless files also the order the run was given:
    // the .bin run uses --order col, while the .raw runs use row order, once by request and once
    // by default. Reading out_default.raw as row-major is what checks that default on the output
    // side.
    const bool loaded = ext == ".npy"   ? ok(load_npy(path, &out), &error)
                        : ext == ".raw" ? ok(load_raw(path, 61, 67, raw_order::row_major, &out), &error)
                        : ext == ".bin" ? ok(load_raw(path, 61, 67, raw_order::col_major, &out), &error)
                                        : ok(load_tiff(path, &out), &error);
    ASSERT_TRUE(loaded) << error;
    // The comparison with the truth comes before the one between formats; without it, four formats
    // that agree on a wrong result would pass.
    EXPECT_GE(test_support::fraction_congruent(out.data, truth), 0.999) << run.args;
    // Exact equality of float vectors works here because no pixel is NaN: the summary matched
    // above demands 0 invalid pixels. A NaN is unequal to itself and would make even identical
    // results differ.
    if (first.empty())
      first = out.data;
    else
      EXPECT_EQ(out.data, first) << run.args;
  }
}

TEST(UnwrapTool, GemmTransformEqualsPhaseUnwrapBitForBit) {
  scratch_dir dir;
  ASSERT_EQ(run_program(dir.str(), MAKE_INPUTS_EXE, ". --truth truth.bin").status, 0);
  const program_run fixed = run_program(dir.str(), PHASE_UNWRAP_EXE);
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  const std::vector<float> reference = test_support::read_floats(dir.file("Image_Unwrapped.bin"));

  // Transform, device, method and refinement are all spelled out, since a different choice of any
  // of them may round differently and a comparison bit for bit would no longer hold.
  program_run r = run_program(dir.str(), UNWRAP_EXE, "Image_Wrapped.bin gemm.bin --shape 480x640 --order col --transform gemm --device cpu --method laplacian --refine 0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test_support::read_floats(dir.file("gemm.bin")), reference);

  r = run_program(dir.str(), UNWRAP_EXE, "Image_Wrapped.bin fft.bin --shape 480x640 --order col --device cpu --quiet --preview p.png --method laplacian --refine 0");
  ASSERT_EQ(r.status, 0) << r.err;
  // With --quiet a successful run prints nothing at all on stderr, not even the summary line.
  EXPECT_EQ(r.err, "");
  const std::vector<float> fft = test_support::read_floats(dir.file("fft.bin"));
  // The fft takes another route through the arithmetic, so small differences are allowed and just
  // the pixels more than 0.001 rad off are counted. A map of 480 x 640 has 307200 pixels, and the
  // integer division by 10000 below lets 30 of them exceed that.
  size_t differ = 0;
  for (size_t i = 0; i < fft.size(); ++i)
    if (std::fabs(fft[i] - reference[i]) > 1e-3f) ++differ;
  EXPECT_LE(differ, fft.size() / 10000);

  // IMREAD_UNCHANGED keeps the type stored in the file. The default mode converts to three
  // channels, and the check for one 8-bit channel would then fail for a correct grey image.
  const cv::Mat preview = cv::imread(dir.file("p.png"), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(preview.empty());
  EXPECT_EQ(preview.type(), CV_8UC1);
  EXPECT_EQ(preview.rows, 480);
  EXPECT_EQ(preview.cols, 640);
  double lo, hi;
  // The grey levels have to use the full 8-bit range: some pixel must be 0 and some pixel 255, so
  // a preview that is flat or scaled too narrowly fails.
  cv::minMaxLoc(preview, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 255);
}

// One command line that has to be refused. Two tests walk tables of these, and each adds its own
// checks on what may be left on disk.
struct bad_call {
  // Printed with a failed check to tell which row of the table it came from; it plays no part in
  // the check itself.
  const char* label;
  // File names in here are relative to the scratch folder the tool is run in.
  const char* args;
  const char* message;  // part of the stderr text
};

// Writes a set of small files first, then runs a table of command lines against them. The files
// are shared by all the rows and none of the rows may create out.npy, so a row that wrongly does
// so makes the later rows fail its existence check as well; the first label reported is the one to
// look at.
TEST(UnwrapTool, BadInputGetsAClearMessageStatusTwoAndNoOutput) {
  scratch_dir dir;
  std::vector<float> truth;
  // The base of the other files: 8 x 9 = 72 floats, or 288 bytes without a header. The row that
  // claims 9 x 9 needs 81 * 4 = 324 bytes, and both numbers appear in the message it expects.
  float_image good = surface(8, 9, 1.0, &truth);
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("good.npy"), good), &error)) << error;
  ASSERT_TRUE(ok(save_raw(dir.file("good.bin"), good, raw_order::col_major), &error)) << error;
  // 40 bytes are 10 of the 72 floats that an 8 x 9 map needs, a whole number of floats but far too
  // few of them.
  test_support::write_bytes(dir.file("short.bin"), good.data.data(), 40);
  float_image nan_map = good;
  // One NaN and one infinity, so the expected count of 2 invalid pixels shows that both kinds are
  // counted.
  nan_map.data[3] = NAN;
  nan_map.data[5] = INFINITY;
  ASSERT_TRUE(ok(save_npy(dir.file("nan.npy"), nan_map), &error)) << error;
  test_support::write_bytes(dir.file("notes.txt"), "hello", 5);
  float_image zeros = good;
  // A map of zeros is well formed and its values are in range, so the rows that use it as mask,
  // weights or coherence get past the checks on shape and range and fail because nothing usable
  // remains.
  std::fill(zeros.data.begin(), zeros.data.end(), 0.0f);
  ASSERT_TRUE(ok(save_npy(dir.file("zeros.npy"), zeros), &error)) << error;
  float_image small;
  small.rows = small.cols = 2;
  small.data.assign(4, 1.0f);
  ASSERT_TRUE(ok(save_npy(dir.file("small.npy"), small), &error)) << error;
  float_image weights = good;
  std::fill(weights.data.begin(), weights.data.end(), 0.5f);
  weights.data[10] = NAN;  // row 1, column 1
  ASSERT_TRUE(ok(save_npy(dir.file("nan_weights.npy"), weights), &error)) << error;
  // The same pixel takes three values in turn, each saved before the next overwrites it: NaN, then
  // 1.5, then 1.0. Index 10 is 1 * 9 + 1, hence the "(1, 1)" in the expected messages.
  weights.data[10] = 1.5f;
  ASSERT_TRUE(ok(save_tiff(dir.file("big_weights.tif"), weights), &error)) << error;
  // 1.0 is the upper end of the allowed range, so weights.npy is a valid weights file. The rows
  // that use it therefore fail for the combination of options and not for its content.
  weights.data[10] = 1.0f;
  ASSERT_TRUE(ok(save_npy(dir.file("weights.npy"), weights), &error)) << error;
  float_image huge = good;
  // Near 1e10 neighbouring float32 values are 1024 apart, many times a full turn of about 6.28, so
  // such numbers can no longer express a phase.
  for (float& v : huge.data) v *= 1e10f;
  ASSERT_TRUE(ok(save_npy(dir.file("huge.npy"), huge), &error)) << error;
  float_image stack = good;
  // Frames are stored one after the other in data, so a stack is made by setting the count and
  // appending the pixels of the second frame. The count and the length of data have to change
  // together.
  stack.frames = 2, stack.stack = true;
  stack.data.insert(stack.data.end(), good.data.begin(), good.data.end());
  ASSERT_TRUE(ok(save_npy(dir.file("stack.npy"), stack), &error)) << error;

  // The expected text names the file at fault and, where shapes clash, both shapes. The row with
  // --shape 9x8 keeps the pixel count at 72, so comparing sizes alone would not notice it; the
  // dimensions themselves have to be compared with those in the .npy header.
  const bad_call cases[] = {
      {"unknown input extension", "notes.txt out.npy", "notes.txt: unknown extension"},
      {"unknown output extension", "good.npy out.png", "out.png: unknown extension"},
      {"raw without shape", "good.bin out.npy", "good.bin: a headerless .bin file needs --shape"},
      {"shape and size disagree", "good.bin out.npy --shape 9x9", "good.bin: holds 288 bytes; 9 x 9 float32 needs 324"},
      {"truncated", "short.bin out.npy --shape 8x9", "(truncated)"},
      {"shape against npy", "good.npy out.npy --shape 9x8", "the map is 8x9, not the 9x8 given by --shape"},
      {"missing input", "absent.npy out.npy", "absent.npy: cannot be opened"},
      {"missing output folder", "good.npy no/such/dir/out.npy", "the folder no/such/dir does not exist"},
      {"invalid pixels with laplacian", "nan.npy out.npy --method laplacian", "nan.npy: 2 invalid pixels"},
      {"no valid pixel", "good.npy out.npy --mask zeros.npy", "good.npy: no valid pixel"},
      {"all-zero weights", "good.npy out.npy --weights zeros.npy", "zeros.npy: no two neighbouring valid pixels"},
      {"all-zero weights for the flow", "good.npy out.npy --weights zeros.npy --method mcf",
       "zeros.npy: no two neighbouring valid pixels"},
      {"phases beyond float precision", "huge.npy out.npy --method mcf", "too large to be a phase in float32"},
      {"mask of another shape", "good.npy out.npy --mask small.npy", "small.npy: the mask is 2x2, the input 8x9"},
      {"bad method", "good.npy out.npy --method fast", "--method takes auto, ls, irls, laplacian, mcf or quality"},
      {"bad refine", "good.npy out.npy --refine some", "--refine takes auto or a whole number"},
      {"bad shape text", "good.bin out.npy --shape 8by9", "--shape takes ROWSxCOLS"},
      {"unknown option", "good.npy out.npy --fast", "unknown option '--fast'"},
      {"a typo of an option", "good.npy out.npy --coherance c.npy", "unknown option '--coherance'; did you mean '--coherence'?"},
      {"a single-dash word", "good.npy out.npy -x", "unknown option '-x'; a file whose name starts with '-' goes after '--'"},
      {"one file only", "good.npy", "needs an INPUT and an OUTPUT file"},
      {"preview not png", "good.npy out.npy --preview p.jpg", "p.jpg: the preview must be a .png file"},
      {"bad transform", "good.npy out.npy --transform dft", "--transform takes fft or gemm"},
      {"weights of another shape", "good.npy out.npy --weights small.npy",
       "small.npy: the weights file is 2x2, the input 8x9"},
      {"NaN weight", "good.npy out.npy --weights nan_weights.npy",
       "nan_weights.npy: weights must lie in [0, 1]; pixel (1, 1) holds nan"},
      {"weight above one", "good.npy out.npy --weights big_weights.tif", "pixel (1, 1) holds 1.5"},
      {"weights with laplacian", "good.npy out.npy --weights weights.npy --method laplacian",
       "the laplacian method takes no weights"},
      {"stack mask for a single map", "good.npy out.npy --mask stack.npy",
       "stack.npy: the mask is 2x8x9, the input 8x9"},
      {"stack into a headerless file", "stack.npy out.bin", "out.bin: a stack of 2 frames needs a .npy or .tif"},
      {"coherence above one", "good.npy out.npy --coherence big_weights.tif",
       "big_weights.tif: coherence must lie in [0, 1]; pixel (1, 1) holds 1.5"},
      {"coherence of another shape", "good.npy out.npy --coherence small.npy",
       "small.npy: the coherence map is 2x2, the input 8x9"},
      {"coherence and weights", "good.npy out.npy --coherence weights.npy --weights weights.npy",
       "weights.npy: a coherence map makes the weights; give it or weights, not both"},
      {"all-zero coherence", "good.npy out.npy --coherence zeros.npy",
       "zeros.npy: no two neighbouring valid pixels both have coherence above 0"},
      {"bad looks", "good.npy out.npy --nlooks 0", "--nlooks takes a number of looks from 1"},
      {"a band of a .npy", "good.npy out.npy --band 2", "good.npy: a .npy holds no bands"},
      {"components into the output", "good.npy out.npy --conncomp out.npy",
       "out.npy: is another output as well as the connected components"},
      {"bad component size", "good.npy out.npy --conncomp cc.npy --conncomp-min-size 2",
       "--conncomp-min-size takes a number from 0 to 1"},
      {"stack components into a headerless file", "stack.npy out.npy --conncomp cc.bin",
       "cc.bin: a stack of 2 frames needs a .npy or .tif"},
      {"a map wrapping around z", "good.npy out.npy --wrap-around z",
       "--wrap-around z needs --volume; a map has axes y and x"},
      {"an unknown axis", "good.npy out.npy --wrap-around y,w", "--wrap-around takes axes among z, y and x"},
      {"a map as a volume", "good.npy out.npy --volume", "good.npy: --volume needs a 3-D input (z, y, x)"},
      {"the flow over a volume", "stack.npy out.npy --volume --method mcf",
       "the mcf method unwraps maps, not volumes (a volume's residues form strings, not points)"},
      {"components of a volume", "stack.npy out.npy --volume --conncomp cc.npy",
       "--coherence and --conncomp are for maps unwrapped frame by frame"},
      {"weights for the growth", "good.npy out.npy --method quality --weights weights.npy",
       "the quality method takes its quality from the phase, not weights"},
      {"no threads", "good.npy out.npy --threads 0", "--threads takes a whole number from 1 to 1024, not '0'"},
  };
  for (const bad_call& c : cases) {
    const program_run r = run_program(dir.str(), UNWRAP_EXE, c.args);
    // Status 2 stands for a call or an input that is refused. Other tests expect 3 when the output
    // cannot be written and 4 when memory does not suffice.
    EXPECT_EQ(r.status, 2) << c.label << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
    // rfind with start position 0 can match at position 0 alone, which makes it a test for a
    // prefix. The same idiom is used in the other tests of this file.
    EXPECT_EQ(r.err.rfind("unwrap: ", 0), 0u) << c.label;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.npy"))) << c.label;
    // A missing out.npy is not enough: a refused run may not leave a half-written temporary file
    // under another name either.
    EXPECT_TRUE(dir.leftover_temporaries().empty()) << c.label;
  }
}

// A map under a budget its whole solve does not fit is cut into tiles and
// comes out as right as whole; the dry run says what would run and writes
// nothing; a budget below what the inputs take fails and leaves no file.
TEST(UnwrapTool, AMemoryBudgetCutsTheMapIntoTiles) {
  scratch_dir dir;
  std::vector<float> truth;
  // The map has 200000 pixels, 800000 bytes as float32. That is close to the whole 1 MB budget
  // tried further down, whereas 8 MB holds the map but not its solve in one piece.
  const float_image map = surface(400, 500, 40.0, &truth);
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("map.npy"), map), &error)) << error;
  program_run r = run_program(dir.str(), UNWRAP_EXE, "map.npy tiled.npy --max-memory 8M --dry-run");
  ASSERT_EQ(r.status, 0) << r.err;
  // A dry run reports on standard output, because the report is its result; a real run writes its
  // summary to stderr. The checks below read r.out and r.err accordingly.
  EXPECT_EQ(r.out.rfind("unwrap: dry run: map.npy: 400 x 500, method auto, ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" tiles of "), std::string::npos) << r.out;
  // Has to stand before the real run, which writes a file of this very name.
  EXPECT_FALSE(std::filesystem::exists(dir.file("tiled.npy")));
  r = run_program(dir.str(), UNWRAP_EXE, "map.npy tiled.npy --max-memory 8M");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" tiles of "), std::string::npos) << r.err;
  float_image out;
  ASSERT_TRUE(ok(load_npy(dir.file("tiled.npy"), &out), &error)) << error;
  // Demands 1.0, so not a single pixel may be a turn off, including those along the seams between
  // tiles.
  EXPECT_EQ(test_support::fraction_congruent(out.data, truth), 1.0);
  r = run_program(dir.str(), UNWRAP_EXE, "map.npy small.npy --max-memory 1M");
  // The budget itself is well formed but too small, which is a memory failure with status 4. The
  // malformed or contradictory options in the loop below are refused with status 2 instead.
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("map.npy: a budget of 1 MB is too small for this 400 x 500 map"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("small.npy")));
  // Four refusals: a tile grid with a zero in it, a budget that is no size, tiling together with
  // an output folder, and tiling of a volume.
  for (const char* args : {"map.npy t.npy --tiles 0x3", "map.npy t.npy --max-memory lots",
                           "map.npy -o . --tiles 2x2", "map.npy t.npy --tiles 2x2 --volume"}) {
    r = run_program(dir.str(), UNWRAP_EXE, args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.err;
  }
}

#ifndef _WIN32
// Under a budget, the input is read, and the result written, a window at
// a time through mappings: a .npy of float32 in C order in place, any
// other .npy and a TIFF through a scratch file they are converted into; a
// .npy result straight into its file, a TIFF one from a scratch file. The
// result, its preview and its components are those of the same run on the
// same values loaded whole (from standard input), for a map and a stack; a
// file-size limit that leaves no room for the result fails the run before
// any work.
TEST(UnwrapTool, AMapReadAWindowAtATimeComesOutAsOneLoadedWhole) {
  scratch_dir dir;
  std::vector<float> truth;
  const int rows = 300, cols = 420;
  float_image map = surface(rows, cols, 40.0, &truth);
  // Replaces the clean phases with noisy ones while truth stays free of noise. The later
  // comparison with truth therefore needs a wide tolerance.
  map.data = wrap_phases(test_support::with_noise(truth, 0.6f, 11));
  // The hole is 40 x 40 = 1600 pixels, the count expected from the summary of the map runs. Column
  // 210, the middle of the 420, passes through it.
  for (int r = 100; r < 140; ++r)  // a hole of invalid pixels across a tile's edge
    for (int c = 190; c < 230; ++c) map.data[static_cast<size_t>(r) * cols + c] = NAN;
  float_image stack = map;
  stack.frames = 2, stack.stack = true;
  stack.data.insert(stack.data.end(), map.data.begin(), map.data.end());
  // The second frame is the first one moved by 1 rad and wrapped again, so mixing up the frames
  // changes the result. The NaN pixels stay NaN through the addition, which doubles the invalid
  // count of the stack to 3200.
  for (size_t i = map.data.size(); i < stack.data.size(); ++i) stack.data[i] = wrap_phases({stack.data[i] + 1.0f})[0];
  // Writes the same values as float64. Widening a float to a double is exact, so the tool gets
  // back identical float32 values, but the file cannot be used in place and has to be converted.
  // The shape reads "300, 420" for the map and "2, 300, 420" for the stack; '<f8' declares
  // little-endian data, so the host's own byte order has to match.
  const auto as_float64 = [](const float_image& im) {
    const std::vector<double> wide(im.data.begin(), im.data.end());
    const std::string shape = (im.stack ? std::to_string(im.frames) + ", " : std::string()) + std::to_string(im.rows) +
                              ", " + std::to_string(im.cols);
    return test_support::npy_bytes("{'descr': '<f8', 'fortran_order': False, 'shape': (" + shape + "), }",
                                   std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 8));
  };
  std::string error;
  for (const auto* im : {&map, &stack}) {
    const std::string name = im == &map ? "map" : "stack";
    ASSERT_TRUE(ok(save_npy(dir.file(name + "32.npy"), *im), &error)) << error;
    ASSERT_TRUE(ok(save_tiff(dir.file(name + ".tif"), *im), &error)) << error;
    const std::string wide = as_float64(*im);
    test_support::write_bytes(dir.file(name + "64.npy"), wide.data(), wide.size());
  }
  // R, P and C are placeholders that get a prefix for every kind of input before the command runs;
  // outputs lists the same names so that the results can be found again afterwards.
  const struct {
    const char* input;
    const char* args;
    std::vector<std::string> outputs;
  } runs[] = {
      {"map", "R.npy --tiles 2x3 --preview P.png --conncomp C.npy", {"R.npy", "P.png", "C.npy"}},
      {"stack", "R.npy --tiles 2x2", {"R.npy"}},
      {"stack", "R.tif --tiles 2x2", {"R.tif"}},  // written from a scratch file
  };
  // "-": standard input, loaded whole; the rest are mapped.
  const char* const kinds[] = {"-", "32.npy", "64.npy", ".tif"};
  for (const auto& run : runs) {
    for (const char* kind : kinds) {
      // Keeps the outputs of all runs apart, which matters because no --overwrite is given. For
      // map and 32.npy the prefix is "map32.npy-" and the result map32.npy-R.npy; for standard
      // input it is "map--".
      const std::string prefix = std::string(run.input) + kind + "-";
      const bool piped = kind == std::string("-");
      std::string args = std::string(piped ? "-" : run.input + std::string(kind)) + " " + run.args;
      // Puts the prefix in front of the placeholders, turning " R.npy" into " map32.npy-R.npy".
      // The pattern starts with a space and one of three capitals, so the input name at the front
      // is left alone.
      args = std::regex_replace(args, std::regex(" ([RPC])\\.(npy|png|tif)"), " " + prefix + "$1.$2");
      // The redirection is the reason for going through a shell here. The piped bytes are those of
      // the float32 file, so the baseline starts from the same values as the mapped runs.
      if (piped) args += " < " + std::string(run.input) + "32.npy";
      std::string output;
      ASSERT_EQ(run_shell(dir.str(), std::string(UNWRAP_EXE) + " " + args, &output), 0) << args << ": " << output;
      // Each pixel counted once, though the hole lies in the overlaps of tiles.
      const std::string holes = run.input == std::string("map") ? ", 1600 invalid pixels" : ", 3200 invalid pixels";
      EXPECT_NE(output.find(holes), std::string::npos) << args << ": " << output;
    }
    for (const std::string& out : run.outputs) {
      // The run from standard input is the baseline, found under its double dash, as in
      // map--R.npy. The other three kinds are compared with it byte by byte, headers included.
      const std::string whole = test_support::read_text(dir.file(std::string(run.input) + "--" + out));
      // An empty baseline would equal any other output that is empty too, and the comparison below
      // would then prove nothing.
      EXPECT_FALSE(whole.empty()) << out;
      // The bytes are compared inside EXPECT_TRUE so that a mismatch prints one short line and not
      // two whole binary files.
      for (const char* kind : {"32.npy", "64.npy", ".tif"})
        EXPECT_TRUE(whole == test_support::read_text(dir.file(std::string(run.input) + kind + "-" + out)))
            << run.input << kind << ": " << out << " differs";
    }
  }
  EXPECT_TRUE(dir.leftover_temporaries().empty());
  float_image out;
  ASSERT_TRUE(ok(load_npy(dir.file("map32.npy-R.npy"), &out), &error)) << error;
  // The tolerance of 3.0 rad is just under half a turn: noise left in the result is accepted, a
  // pixel on the wrong turn is not. The NaN hole limits the fraction to 1 - 1600 / 126000, about
  // 0.987, so the bound cannot be much higher than 0.98.
  EXPECT_GT(test_support::fraction_congruent(out.data, truth, 3.0), 0.98);  // the hole, 1.3 %, is NaN
  // Three dry runs check what the plan says about windows: from file to file the map is both read
  // and written that way, towards standard output it is just read that way, and from standard
  // input neither is mentioned. D.npy is not created by any of them.
  program_run r = run_program(dir.str(), UNWRAP_EXE, "map64.npy D.npy --tiles 2x2 --dry-run");
  EXPECT_NE(r.out.find("; the map is read and written a window at a time"), std::string::npos) << r.out;
  r = run_program(dir.str(), UNWRAP_EXE, "map32.npy - --tiles 2x2 --dry-run");
  EXPECT_NE(r.out.find("; the map is read a window at a time"), std::string::npos) << r.out;
  std::string output;
  ASSERT_EQ(run_shell(dir.str(), std::string(UNWRAP_EXE) + " - D.npy --tiles 2x2 --dry-run < map32.npy", &output), 0);
  EXPECT_EQ(output.find("a window at a time"), std::string::npos) << output;
  // The limit comes to 100 KiB at most, depending on the shell's block size, while the result
  // needs 300 * 420 * 4 = 504000 bytes. exec replaces the shell with the tool, so the status is
  // the tool's own: 3, for an output that cannot be written.
  const int status = run_shell(dir.str(), std::string("ulimit -f 100; exec ") + UNWRAP_EXE +
                                              " map32.npy full.npy --tiles 2x2", &output);
  EXPECT_EQ(status, 3) << output;
  EXPECT_NE(output.find("full.npy: cannot make room on the disk"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("full.npy")));
  EXPECT_TRUE(dir.leftover_temporaries().empty());
}
#endif

// A volume unwrapped jointly: one constant fits all its slices, by every
// method it takes, and a one-slice mask serves every slice.
TEST(UnwrapTool, AVolumeComesOutJointly) {
  scratch_dir dir;
  const int depth = 6, rows = 30, cols = 41;
  float_image volume;
  volume.rows = rows, volume.cols = cols, volume.frames = depth, volume.stack = true;
  std::vector<float> truth;
  for (int z = 0; z < depth; ++z)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        // The steps between neighbours stay below half a turn along all three axes: at most 8 / 7
        // + 0.3, about 1.44 rad, along x, 8 / 9 along y, and 1.1 from slice to slice. The right
        // answer is therefore unambiguous up to one constant for the whole volume.
        const double phase = 8.0 * std::sin(x / 7.0) * std::cos(y / 9.0) + 0.3 * x + 1.1 * z;
        truth.push_back(static_cast<float>(phase));
        volume.data.push_back(wrap_phases({static_cast<float>(phase)})[0]);
      }
  // Copied from the volume for its rows and columns, then cut down to a single 2-D map of ones.
  float_image mask = volume;
  mask.frames = 1, mask.stack = false;
  mask.data.assign(static_cast<size_t>(rows) * cols, 1.0f);
  // Index 40 is the last pixel of row 0, as a row has 41. Masked in all 6 slices, it gives the 6
  // invalid pixels expected in the summary.
  mask.data[40] = 0.0f;
  // The truth becomes NaN where the mask removes a pixel, which keeps those pixels out of the
  // comparison; otherwise the fraction of 1.0 demanded below could not be reached.
  for (int z = 0; z < depth; ++z) truth[static_cast<size_t>(z) * rows * cols + 40] = NAN;
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("vol.npy"), volume), &error)) << error;
  ASSERT_TRUE(ok(save_npy(dir.file("mask.npy"), mask), &error)) << error;
  for (const char* method : {"auto", "quality", "ls"}) {
    const program_run r = run_program(dir.str(), UNWRAP_EXE,
                                      std::string("vol.npy out.npy --overwrite --volume --mask mask.npy --method ") +
                                          method);
    ASSERT_EQ(r.status, 0) << method << ": " << r.err;
    EXPECT_EQ(r.err.rfind("unwrap: volume 6 x 30 x 41, method ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(", 6 invalid pixels, "), std::string::npos) << r.err;
    float_image out;
    ASSERT_TRUE(ok(load_npy(dir.file("out.npy"), &out), &error)) << error;
    EXPECT_EQ(out.frames, depth);
    // All slices go into one comparison with one constant, so a result whose slices were each
    // right but levelled separately would fail.
    EXPECT_EQ(test_support::fraction_congruent(out.data, truth), 1.0) << method;
  }
}

// Several inputs in one call: each output is what a call of its own writes,
// whatever shapes the inputs have; a bad input or a clash leaves no output.
TEST(UnwrapTool, SeveralInputsGoToAFolderUnderTheirOwnNames) {
  scratch_dir dir;
  std::vector<float> truth;
  // The three maps differ in amplitude or shape so that swapped outputs show up. truth is
  // overwritten by each call and not read in this test, which compares runs of the tool with one
  // another.
  const float_image a = surface(30, 41, 3.0, &truth), b = surface(30, 41, 7.0, &truth);
  const float_image c = surface(25, 20, 5.0, &truth);
  float_image stack = a;
  stack.frames = 2, stack.stack = true;
  stack.data.insert(stack.data.end(), b.data.begin(), b.data.end());
  std::string error;
  std::filesystem::create_directories(dir.file("in/more"));
  std::filesystem::create_directories(dir.file("out"));
  ASSERT_TRUE(ok(save_npy(dir.file("in/a.npy"), a), &error)) << error;
  ASSERT_TRUE(ok(save_tiff(dir.file("in/c.tif"), c), &error)) << error;
  ASSERT_TRUE(ok(save_npy(dir.file("in/s.npy"), stack), &error)) << error;
  // Has the same file name as in/a.npy but other content; both would land on one path in the
  // output folder, which a row of the table below relies on.
  ASSERT_TRUE(ok(save_npy(dir.file("in/more/a.npy"), b), &error)) << error;
  // The unnamed stream is destroyed at the end of the statement, so the text is on disk before the
  // tool is started.
  std::ofstream(dir.file("in/bad.npy")) << "not an array";

  const program_run r = run_program(dir.str(), UNWRAP_EXE, "in/a.npy in/c.tif in/s.npy -o out");
  ASSERT_EQ(r.status, 0) << r.err;
  // The stack counts as two frames, hence 1 + 1 + 2 = 4 frames from 3 files.
  EXPECT_EQ(r.err.rfind("unwrap: 3 files, 4 frames, into out, method auto", 0), 0u) << r.err;
  for (const char* name : {"a.npy", "c.tif", "s.npy"}) {
    // Unwraps the same input in a call of its own, under the prefix alone_, and compares the two
    // results float for float.
    ASSERT_EQ(run_program(dir.str(), UNWRAP_EXE, std::string("in/") + name + " alone_" + name + " -q").status, 0);
    float_image together, alone;
    const bool tif = std::string(name).find(".tif") != std::string::npos;
    ASSERT_TRUE(ok(tif ? load_tiff(dir.file(std::string("out/") + name), &together)
                       : load_npy(dir.file(std::string("out/") + name), &together),
                   &error))
        << error;
    ASSERT_TRUE(ok(tif ? load_tiff(dir.file(std::string("alone_") + name), &alone)
                       : load_npy(dir.file(std::string("alone_") + name), &alone),
                   &error))
        << error;
    EXPECT_EQ(together.frames, alone.frames) << name;
    EXPECT_EQ(together.data, alone.data) << name;
  }

  // The rows depend on the state left above: the first needs the out/a.npy that the successful run
  // wrote. In the row with bad.npy a good file comes first, so the inputs have to be checked
  // before any output is left behind. The last row shows that --overwrite does not allow an input
  // to be replaced by its own result.
  const bad_call cases[] = {
      {"an existing output", "in/a.npy -o out", "out/a.npy: exists; give --overwrite to replace it"},
      {"two inputs of one name", "in/a.npy in/more/a.npy -o fresh",
       "in/a.npy and in/more/a.npy would both be written to fresh/a.npy"},
      {"a bad input among good ones", "in/c.tif in/bad.npy -o fresh", "in/bad.npy"},
      {"not a folder", "in/a.npy -o in/a.npy", "in/a.npy: is not a folder"},
      {"components of many", "in/a.npy -o fresh --conncomp cc.npy", "-o takes no --coherence, --conncomp or --preview"},
      {"the input's own folder", "in/a.npy -o in --overwrite", "in/a.npy: is the input in/a.npy"},
  };
  // Created before the loop because is_empty throws for a path that does not exist, and because -o
  // expects a folder.
  std::filesystem::create_directories(dir.file("fresh"));
  for (const bad_call& c : cases) {
    const program_run bad = run_program(dir.str(), UNWRAP_EXE, c.args);
    EXPECT_EQ(bad.status, 2) << c.label << "\n" << bad.err;
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << c.label << ": " << bad.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("fresh"))) << c.label;
    EXPECT_TRUE(dir.leftover_temporaries().empty()) << c.label;
  }
}

// The number of threads changes how long a run takes, not what it writes.
TEST(UnwrapTool, ThreadsLeaveTheResultAsItIs) {
  scratch_dir dir;
  std::vector<float> truth;
  // Supplies the shape and the truth; the pixels are replaced by noisy ones in the loop below.
  float_image noisy = surface(120, 150, 12.0, &truth);
  std::mt19937 rng(21);
  std::normal_distribution<float> noise(0.0f, 0.8f);
  for (size_t i = 0; i < noisy.data.size(); ++i) noisy.data[i] = wrap_phases({truth[i] + noise(rng)})[0];
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("noisy.npy"), noisy), &error)) << error;
  for (const char* method : {"auto", "ls", "irls", "quality"}) {
    const std::string options = std::string(" --overwrite -q --method ") + method;
    // This run leaves out --threads and so uses the tool's own choice, which serves as the
    // reference for 1 and 3 threads. The later outputs reuse their file names, hence --overwrite.
    ASSERT_EQ(run_program(dir.str(), UNWRAP_EXE, "noisy.npy all.npy" + options).status, 0) << method;
    float_image all, some;
    ASSERT_TRUE(ok(load_npy(dir.file("all.npy"), &all), &error)) << error;
    for (const char* threads : {"1", "3"}) {
      ASSERT_EQ(run_program(dir.str(), UNWRAP_EXE, "noisy.npy some.npy" + options + " --threads " + threads).status, 0);
      ASSERT_TRUE(ok(load_npy(dir.file("some.npy"), &some), &error)) << error;
      // Equality is exact. A sum that was split among threads in a way that depends on their
      // number would round differently and fail here.
      EXPECT_EQ(some.data, all.data) << method << " on " << threads << " threads";
    }
  }
}

#ifndef _WIN32
// With every core taken by other processes, the matrix products and the
// kernels between them run on fewer threads; the result stays the same.
// The runs are long enough (many transforms of a map of 0.6 Mpx) for the
// tool to see the load.
TEST(UnwrapTool, ABusyMachineLeavesTheResultAsItIs) {
  scratch_dir dir;
  std::vector<float> truth;
  float_image map = surface(640, 960, 30.0, &truth);
  map.data = wrap_phases(test_support::with_noise(truth, 0.3f, 5));
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("map.npy"), map), &error)) << error;
  // The strings go in after --method and carry a second option along: gemm is the transform made
  // of matrix products, which the load is meant to affect.
  for (const char* method : {"laplacian --transform gemm", "irls --transform gemm"}) {
    const std::string run = std::string(UNWRAP_EXE) + " map.npy out.npy --overwrite -q --method " + method;
    std::string output;
    // The result of the idle run is moved away because the run under load writes out.npy again;
    // the && keeps a failed run from being renamed.
    ASSERT_EQ(run_shell(dir.str(), run + " && mv out.npy idle.npy", &output), 0) << output;
    // Starts one endless process per core, runs the tool among them and then kills them. The
    // tool's status is saved in s first, since kill would otherwise replace it, and the semicolons
    // make sure that the processes are killed even if the tool fails.
    const std::string busy = "n=$(nproc); for i in $(seq $n); do yes > /dev/null & done; " + run +
                             "; s=$?; kill $(jobs -p); exit $s";
    ASSERT_EQ(run_shell(dir.str(), busy, &output), 0) << output;
    EXPECT_TRUE(test_support::read_text(dir.file("idle.npy")) == test_support::read_text(dir.file("out.npy")))
        << method << ": the result under load differs";
  }
}

// "-" reads a .npy from standard input and writes one to standard output,
// the bytes a file would hold; a bad stream writes nothing.
TEST(UnwrapTool, ADashIsStandardInputOrOutput) {
  scratch_dir dir;
  std::vector<float> truth;
  std::string error, output;
  ASSERT_TRUE(ok(save_npy(dir.file("in.npy"), surface(30, 41, 6.0, &truth)), &error)) << error;
  ASSERT_EQ(run_program(dir.str(), UNWRAP_EXE, "in.npy file.npy -q").status, 0);
  // The first dash is the input, the second the output. The -q is there because run_shell gathers
  // what is printed, and a successful run then adds nothing to it.
  ASSERT_EQ(run_shell(dir.str(), std::string(UNWRAP_EXE) + " - - -q < in.npy > piped.npy", &output), 0) << output;
  std::ifstream file(dir.file("file.npy"), std::ios::binary), piped(dir.file("piped.npy"), std::ios::binary);
  const std::string file_bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string piped_bytes((std::istreambuf_iterator<char>(piped)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(file_bytes.empty());
  EXPECT_EQ(piped_bytes, file_bytes);

  // A pipeline has the status of its last command, so the 2 comes from the tool and not from echo.
  EXPECT_EQ(run_shell(dir.str(), "echo junk | " + std::string(UNWRAP_EXE) + " - - > bad.npy", &output), 2);
  EXPECT_NE(output.find("unwrap: standard input: not a .npy file"), std::string::npos) << output;
  // The shell creates bad.npy for the redirection before the tool starts, so the file exists in
  // any case; that it is empty shows that nothing was written.
  EXPECT_EQ(std::filesystem::file_size(dir.file("bad.npy")), 0u);
  const program_run mask = run_program(dir.str(), UNWRAP_EXE, "in.npy out.npy --mask -");
  EXPECT_EQ(mask.status, 2);
  EXPECT_NE(mask.err.find("'-' stands for the input or the output alone"), std::string::npos) << mask.err;
}
#endif

// Unwraps the three frames as files of their own, then the stack, as .npy and as TIFF, and
// compares pixel by pixel.
TEST(UnwrapTool, StacksComeOutFrameByFrameInTheirOwnShape) {
  // Three frames of different surfaces, one with a NaN; a 2-D mask applies
  // to every frame. Each frame of the stack must equal that frame unwrapped
  // on its own.
  scratch_dir dir;
  std::vector<float> truth;
  float_image stack = surface(30, 41, 3.0, &truth);
  for (double amplitude : {6.0, 9.0}) {
    const float_image frame = surface(30, 41, amplitude, &truth);
    stack.data.insert(stack.data.end(), frame.data.begin(), frame.data.end());
  }
  stack.frames = 3, stack.stack = true;
  // Frame 2, row 0, column 17. The other two frames stay valid there, so a NaN that spread to the
  // other frames would show up in the comparison.
  stack.data[2 * 30 * 41 + 17] = NAN;
  float_image mask = surface(30, 41, 1.0, &truth);
  std::fill(mask.data.begin(), mask.data.end(), 1.0f);
  mask.data[5] = 0.0f;
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("stack.npy"), stack), &error)) << error;
  ASSERT_TRUE(ok(save_tiff(dir.file("stack.tif"), stack), &error)) << error;
  ASSERT_TRUE(ok(save_npy(dir.file("mask.npy"), mask), &error)) << error;
  for (int f = 0; f < 3; ++f) {
    float_image frame;
    frame.rows = 30, frame.cols = 41;
    // A frame is 30 * 41 = 1230 consecutive floats starting at stack.frame(f), so this copies one
    // out as a plain 2-D map.
    frame.data.assign(stack.frame(f), stack.frame(f) + 30 * 41);
    ASSERT_TRUE(ok(save_npy(dir.file("frame" + std::to_string(f) + ".npy"), frame), &error)) << error;
    const program_run r = run_program(dir.str(), UNWRAP_EXE,
                                      "frame" + std::to_string(f) + ".npy out" + std::to_string(f) + ".npy --mask mask.npy");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const char* out : {"out.npy", "out.tif"}) {
    // Character 4 of "out.npy" is 'n' and that of "out.tif" is 't', which picks the input of the
    // same format as the output.
    const std::string input = std::string("stack") + (out[4] == 'n' ? ".npy " : ".tif ");
    const program_run r = run_program(dir.str(), UNWRAP_EXE, input + out + " --mask mask.npy --method irls");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("unwrap: 3 frames of 30 x 41, method irls"), std::string::npos) << r.err;
    const program_run flow = run_program(dir.str(), UNWRAP_EXE, input + out + " --mask mask.npy --method mcf --overwrite");
    ASSERT_EQ(flow.status, 0) << flow.err;
    EXPECT_NE(flow.err.find("unwrap: 3 frames of 30 x 41, method mcf (0 residues)"), std::string::npos) << flow.err;
    // This run has to be the last of the three: the single frames were unwrapped with the default
    // method, and it is this file that is compared with them. The irls and mcf runs before it are
    // checked by their summaries and then overwritten.
    const program_run plain = run_program(dir.str(), UNWRAP_EXE, input + out + " --mask mask.npy --overwrite");
    ASSERT_EQ(plain.status, 0) << plain.err;
    float_image back;
    // The zeros stand where a headerless file would need its shape; a .npy or TIFF brings its own.
    ASSERT_TRUE(ok(load_phase_map(dir.file(out), 0, 0, raw_order::row_major, &back), &error)) << error;
    ASSERT_EQ(back.frames, 3) << out;
    EXPECT_TRUE(back.stack) << out;
    for (int f = 0; f < 3; ++f) {
      float_image single;
      ASSERT_TRUE(ok(load_npy(dir.file("out" + std::to_string(f) + ".npy"), &single), &error)) << error;
      for (size_t i = 0; i < single.data.size(); ++i) {
        const float a = back.frame(f)[i], b = single.data[i];
        // Two NaNs count as equal here, which plain == would deny, because the masked pixel and
        // the NaN of frame 2 have to come out as NaN on both sides.
        ASSERT_TRUE(std::isnan(a) ? std::isnan(b) : a == b) << out << " frame " << f << " pixel " << i;
      }
    }
  }
}

TEST(UnwrapTool, TheDefaultTakesTheFlowWhereNoiseMakesResidues) {
  // Noise on a steep tilt (1 rad/px): least squares gets many pixels wrong,
  // the default takes the flow and gets them right. The noise stays in
  // the result: a pixel is right within half a turn of the truth's turn.
  const float kHalfTurn = 3.14159265f;
  scratch_dir dir;
  std::vector<float> truth;
  float_image wrapped = surface(120, 160, 1.0, &truth);
  // Replaces the surface from the helper with a plain tilt of 1 rad per column and 0.3 rad per
  // row; the call above just sets the shape and the size of truth.
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) truth[y * 160 + x] = 1.0f * x + 0.3f * y;
  std::mt19937 rng(3);
  // The noise difference of two neighbours has a deviation of 0.6 * 1.41, about 0.85 rad. On top
  // of the 1 rad tilt, a difference more than 2.5 deviations up passes half a turn, which happens
  // to roughly 0.6 % of the column steps, and those steps are what produce residues. The seed is
  // fixed, so the map is the same in every run.
  std::normal_distribution<float> noise(0.0f, 0.6f);
  std::vector<float> noisy = truth;
  for (float& v : noisy) v += noise(rng);
  wrapped.data = wrap_phases(noisy);
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("noisy.npy"), wrapped), &error)) << error;
  const program_run r = run_program(dir.str(), UNWRAP_EXE, "noisy.npy auto.npy");
  ASSERT_EQ(r.status, 0) << r.err;
  // The count has to start with a digit from 1 to 9, so a run that found no residues does not
  // pass. The summary also names the method that auto settled on.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("method auto \\(mcf, [1-9][0-9]* residues\\)"))) << r.err;
  const program_run ls = run_program(dir.str(), UNWRAP_EXE, "noisy.npy ls.npy --method ls");
  ASSERT_EQ(ls.status, 0) << ls.err;
  float_image by_default, by_ls;
  ASSERT_TRUE(ok(load_npy(dir.file("auto.npy"), &by_default), &error)) << error;
  ASSERT_TRUE(ok(load_npy(dir.file("ls.npy"), &by_ls), &error)) << error;
  const double right_by_default = test_support::fraction_congruent(by_default.data, truth, kHalfTurn);
  // The relative check guards the choice of method, the absolute one below the quality of its
  // result.
  EXPECT_GT(right_by_default, test_support::fraction_congruent(by_ls.data, truth, kHalfTurn));
  EXPECT_GE(right_by_default, 0.99);
  // Prints both fractions to the test log; nothing is checked here.
  std::cout << "[ figure   ] ls " << test_support::fraction_congruent(by_ls.data, truth, kHalfTurn) << ", default "
            << right_by_default << "\n";
}

// A (rows, cols) complex64 .npy of amplitude times exp(i phase).
void save_complex_npy(const std::string& path, int rows, int cols, const std::vector<float>& phase,
                      const std::vector<float>& amplitude) {
  std::string header = "{'descr': '<c8', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(cols) + "), }";
  // The .npy layout wants 10 bytes of preamble plus the header, with its newline, to fill whole
  // blocks of 64 bytes. For a 40 x 50 map the text has 61 characters: 71 % 64 = 7, so 56 spaces
  // are added, and with the newline 10 + 118 = 128.
  header.append(63 - (10 + header.size()) % 64, ' ');
  header.push_back('\n');
  // The length 8 has to be given because the version number ends in a zero byte, at which a string
  // built from the literal alone would stop.
  std::string bytes("\x93NUMPY\x01\x00", 8);
  // The header length goes in as two bytes, low byte first: 118 becomes 0x76 and 0x00.
  bytes.push_back(static_cast<char>(header.size() & 0xff));
  bytes.push_back(static_cast<char>(header.size() >> 8));
  bytes += header;
  for (size_t i = 0; i < phase.size(); ++i) {
    // Real part first, then imaginary part, 4 bytes each. An amplitude of 0 makes both parts zero,
    // a value that has no phase.
    const float parts[2] = {amplitude[i] * std::cos(phase[i]), amplitude[i] * std::sin(phase[i])};
    bytes.append(reinterpret_cast<const char*>(parts), sizeof parts);
  }
  test_support::write_bytes(path, bytes.data(), bytes.size());
}

TEST(UnwrapTool, AComplexInterferogramUnwrapsAsItsPhase) {
  scratch_dir dir;
  std::vector<float> truth;
  const float_image wrapped = surface(40, 50, 6.0, &truth);
  std::vector<float> amplitude(truth.size(), 3.0f);
  amplitude[5] = amplitude[1234] = 0.0f;  // no phase there: invalid
  // Passes the unwrapped truth: cosine and sine drop whole turns, so the file holds the same
  // information as the wrapped map would.
  save_complex_npy(dir.file("ifg.npy"), 40, 50, truth, amplitude);
  const program_run r = run_program(dir.str(), UNWRAP_EXE, "ifg.npy unw.npy");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", 2 invalid pixels, "), std::string::npos) << r.err;
  float_image out;
  std::string error;
  ASSERT_TRUE(ok(load_npy(dir.file("unw.npy"), &out), &error)) << error;
  // Checks both directions: the two pixels without a phase are NaN, and no other pixel is.
  for (size_t i = 0; i < out.data.size(); ++i) EXPECT_EQ(std::isnan(out.data[i]), i == 5 || i == 1234) << i;
  truth[5] = truth[1234] = NAN;
  EXPECT_GE(test_support::fraction_congruent(out.data, truth), 0.999);

  // The phase may be complex; masks and weights may not.
  const program_run weighted = run_program(dir.str(), UNWRAP_EXE, "ifg.npy w.npy --weights ifg.npy");
  EXPECT_EQ(weighted.status, 2);
  EXPECT_NE(weighted.err.find("ifg.npy: the weights file holds complex values"), std::string::npos) << weighted.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("w.npy")));
}

// A surface with a lake of pure noise, as decorrelated ground leaves it, and
// its coherence: 0.05 in the lake, 0.9 elsewhere, with the phase noise five
// looks of that coherence allow. truth is NaN in the lake.
void lake_scene(int rows, int cols, float_image* wrapped, float_image* coherence, std::vector<float>* truth) {
  *truth = synthetic_surface(rows, cols, 20.0);
  // A fixed seed and a fixed scan order give the tests that call this function with one size the
  // very same scene.
  std::mt19937 rng(7);
  // The Cramer-Rao bound of five looks at coherence 0.9: (1 - 0.81) / (2 * 5 * 0.81).
  std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(0.19 / 8.1)));
  // Spread evenly over one full turn, so a lake pixel tells nothing about the surface under it.
  std::uniform_real_distribution<float> any(-3.14159f, 3.14159f);
  wrapped->rows = coherence->rows = rows, wrapped->cols = coherence->cols = cols;
  wrapped->data.resize(truth->size()), coherence->data.resize(truth->size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r) * cols + c;
      // An open disc of radius 30 around row rows / 2, column cols / 3. For 150 x 200 the centre
      // is (75, 66), and the lake covers rows 46 to 104 and columns 37 to 95, with land on all
      // sides.
      const bool lake = (r - rows / 2) * (r - rows / 2) + (c - cols / 3) * (c - cols / 3) < 30 * 30;
      coherence->data[i] = lake ? 0.05f : 0.9f;
      wrapped->data[i] = lake ? any(rng) : wrap_phases({(*truth)[i] + noise(rng)})[0];
      if (lake) (*truth)[i] = NAN;
    }
}

// With a coherence map, a lake of decorrelated ground inside the coherent
// land is set aside and filled from the land: the land comes out as right as
// without coherence, and every lake pixel a whole number of turns from its
// input.
TEST(UnwrapTool, CoherenceSetsALakeOfNoiseAsideAndFillsIt) {
  scratch_dir dir;
  float_image wrapped, coherence;
  std::vector<float> truth;
  lake_scene(150, 200, &wrapped, &coherence, &truth);
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("ifg.npy"), wrapped), &error)) << error;
  ASSERT_TRUE(ok(save_tiff(dir.file("coh.tif"), coherence), &error)) << error;
  const program_run r = run_program(dir.str(), UNWRAP_EXE, "ifg.npy unw.npy --coherence coh.tif --nlooks 5");
  ASSERT_EQ(r.status, 0) << r.err;
  // Pixels set aside for low coherence are reported as filled and do not count as invalid, so the
  // count stays 0 although the lake has well over two thousand of them.
  EXPECT_NE(r.err.find(", 0 invalid pixels, "), std::string::npos) << r.err;
  float_image out, plain;
  ASSERT_TRUE(ok(load_npy(dir.file("unw.npy"), &out), &error)) << error;
  ASSERT_EQ(run_program(dir.str(), UNWRAP_EXE, "ifg.npy plain.npy --quiet").status, 0);
  ASSERT_TRUE(ok(load_npy(dir.file("plain.npy"), &plain), &error)) << error;
  // truth is NaN in the lake, so this fraction is about the land alone.
  const double right = test_support::fraction_congruent(out.data, truth);
  EXPECT_GE(right, 0.998);
  EXPECT_GE(right, test_support::fraction_congruent(plain.data, truth));
  for (size_t i = 0; i < out.data.size(); ++i) ASSERT_TRUE(std::isfinite(out.data[i])) << "pixel " << i;
  // A result equal to the size means that no pixel was found off; otherwise the value is the index
  // of the first such pixel, which the failure message then shows. This check includes the lake.
  ASSERT_EQ(test_support::first_off_whole_turns(out.data, wrapped.data), out.data.size()) << "pixel off its turns";
  // In tiles whose overlaps cross the lake, each pixel set aside is counted once.
  const std::regex filled("([0-9]+) decorrelated pixels filled");
  // A match refers to the string it was found in, so r.err has to stay alive and unchanged until
  // the counts are compared at the end.
  std::smatch whole_count, tiled_count;
  ASSERT_TRUE(std::regex_search(r.err, whole_count, filled)) << r.err;
  const program_run tiled =
      run_program(dir.str(), UNWRAP_EXE, "ifg.npy tiled.npy --coherence coh.tif --nlooks 5 --tiles 2x2 --tile-overlap 40");
  ASSERT_EQ(tiled.status, 0) << tiled.err;
  ASSERT_TRUE(std::regex_search(tiled.err, tiled_count, filled)) << tiled.err;
  EXPECT_EQ(tiled_count[1].str(), whole_count[1].str()) << tiled.err;
}

// Without a coherence map the lake is found from the phase: set aside,
// filled, and labelled untrusted, with the land as right as with coherence.
// A map of noise all over is filled, not unwrapped, and says its result is
// a guess.
TEST(UnwrapTool, ThePhaseAloneShowsALakeOfNoiseAndAMapOfNothingElse) {
  scratch_dir dir;
  float_image wrapped, coherence;
  std::vector<float> truth;
  lake_scene(150, 200, &wrapped, &coherence, &truth);
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("ifg.npy"), wrapped), &error)) << error;
  const program_run r = run_program(dir.str(), UNWRAP_EXE, "ifg.npy unw.npy --conncomp cc.npy");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("decorrelated pixels filled"), std::string::npos) << r.err;
  // The lake alone may not trigger the warning that the noise-only map further down has to
  // trigger.
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  float_image out, labels;
  ASSERT_TRUE(ok(load_npy(dir.file("unw.npy"), &out), &error)) << error;
  ASSERT_TRUE(ok(load_npy(dir.file("cc.npy"), &labels), &error)) << error;
  EXPECT_GE(test_support::fraction_congruent(out.data, truth), 0.998);
  ASSERT_EQ(test_support::first_off_whole_turns(out.data, wrapped.data), out.data.size()) << "pixel off its turns";
  // The lake has about 2800 pixels, and truth being NaN marks them. The bounds below come to about
  // 1870 lake pixels that must be labelled 0 and about 560 land pixels that may be.
  size_t lake = 0, lake_untrusted = 0, land_untrusted = 0;
  for (size_t i = 0; i < out.data.size(); ++i) {
    const bool in_lake = std::isnan(truth[i]);
    lake += in_lake;
    lake_untrusted += in_lake && labels.data[i] == 0.0f;
    land_untrusted += !in_lake && labels.data[i] == 0.0f;
  }
  // The 15 x 15 window blurs the shore by a few pixels either way, a wide
  // band of a lake 60 pixels across.
  EXPECT_GE(lake_untrusted, lake * 2 / 3);
  EXPECT_LE(land_untrusted, lake / 5);

  std::vector<float> noise(wrapped.data.size());
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> any(-3.14159f, 3.14159f);
  for (float& v : noise) v = any(rng);
  // Keeps the shape of the scene and swaps all its pixels for noise. The vector noise is kept as
  // well, because the result is compared with it after the run.
  wrapped.data = noise;
  ASSERT_TRUE(ok(save_npy(dir.file("noise.npy"), wrapped), &error)) << error;
  const program_run guess = run_program(dir.str(), UNWRAP_EXE, "noise.npy guess.npy --quiet");
  ASSERT_EQ(guess.status, 0) << guess.err;
  // --quiet silences the summary but not the warning. The text is compared as a whole, so nothing
  // else may be printed, and the run still ends with status 0.
  EXPECT_EQ(guess.err,
            "unwrap: warning: noise.npy: the phase is noise all over (no coherent ground); the result is a guess\n");
  ASSERT_TRUE(ok(load_npy(dir.file("guess.npy"), &out), &error)) << error;
  // Even a guess has to keep the rule that holds for real results: each output pixel differs from
  // its input by whole turns.
  ASSERT_EQ(test_support::first_off_whole_turns(out.data, noise), out.data.size()) << "pixel off its turns";
}

// A river of pure noise across the land parts it in two; the banks are
// levelled to continue the phase across it, so that one constant fits the
// map, and the labels still say the two are separate regions.
TEST(UnwrapTool, CoherenceLevelsTheBanksOfARiverAcrossIt) {
  scratch_dir dir;
  const int rows = 150, cols = 200;
  std::vector<float> truth = synthetic_surface(rows, cols, 12.0);
  float_image wrapped, coherence;
  wrapped.rows = coherence.rows = rows, wrapped.cols = coherence.cols = cols;
  wrapped.data.resize(truth.size()), coherence.data.resize(truth.size());
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> any(-3.14159f, 3.14159f);
  for (size_t i = 0; i < truth.size(); ++i) {
    // Columns 95 to 98 over the full height, so no path of coherent pixels joins the left bank to
    // the right one.
    const bool river = i % cols >= 95 && i % cols < 99;
    coherence.data[i] = river ? 0.05f : 0.95f;
    wrapped.data[i] = river ? any(rng) : wrap_phases({truth[i]})[0];
    if (river) truth[i] = NAN;
  }
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("ifg.npy"), wrapped), &error)) << error;
  ASSERT_TRUE(ok(save_npy(dir.file("coh.npy"), coherence), &error)) << error;
  const program_run r = run_program(dir.str(), UNWRAP_EXE, "ifg.npy unw.npy --coherence coh.npy --conncomp cc.npy");
  ASSERT_EQ(r.status, 0) << r.err;
  float_image out, labels;
  ASSERT_TRUE(ok(load_npy(dir.file("unw.npy"), &out), &error)) << error;
  ASSERT_TRUE(ok(load_npy(dir.file("cc.npy"), &labels), &error)) << error;
  // The two banks share one constant in this comparison, so a right bank that is a turn off
  // against the left one fails it.
  EXPECT_GE(test_support::fraction_congruent(out.data, truth), 0.999);
  // The largest label being 2 shows that levelling the banks did not merge them into one region.
  EXPECT_EQ(*std::max_element(labels.data.begin(), labels.data.end()), 2.0f);
  ASSERT_EQ(test_support::first_off_whole_turns(out.data, wrapped.data), out.data.size()) << "pixel off its turns";
}

TEST(UnwrapTool, ConnectedComponentsAreEachRightUpToAConstantOfTheirOwn) {
  scratch_dir dir;
  float_image wrapped, coherence;
  std::vector<float> truth;
  const int rows = 150, cols = 200;
  lake_scene(rows, cols, &wrapped, &coherence, &truth);
  // A masked band parts the map in two; a 3 x 3 island inside it is a
  // region too small to label.
  float_image mask = wrapped;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // The band takes columns 140 to 149 in all rows. The island of 9 pixels inside it is valid
      // and coherent, and so can be left unlabelled for its size alone.
      const bool band = c >= 140 && c < 150, island = r >= 70 && r < 73 && c >= 144 && c < 147;
      mask.data[static_cast<size_t>(r) * cols + c] = band && !island ? 0.0f : 1.0f;
    }
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("ifg.npy"), wrapped), &error)) << error;
  ASSERT_TRUE(ok(save_npy(dir.file("coh.npy"), coherence), &error)) << error;
  ASSERT_TRUE(ok(save_npy(dir.file("mask.npy"), mask), &error)) << error;
  const program_run r = run_program(
      dir.str(), UNWRAP_EXE, "ifg.npy unw.npy --mask mask.npy --coherence coh.npy --nlooks 5 --conncomp cc.npy");
  ASSERT_EQ(r.status, 0) << r.err;
  float_image out, labels;
  ASSERT_TRUE(ok(load_npy(dir.file("unw.npy"), &out), &error)) << error;
  ASSERT_TRUE(ok(load_npy(dir.file("cc.npy"), &labels), &error)) << error;
  EXPECT_EQ(labels.integer_max, 4294967295.0) << "uint32 labels";
  // Counts pixels by label: 0 for untrusted ones, 1 and 2 for the regions. The two range
  // assertions in the loop have to come before the increment, as they keep the index within these
  // three entries.
  std::vector<size_t> sizes(3, 0);
  for (size_t i = 0; i < labels.data.size(); ++i) {
    const int label = static_cast<int>(labels.data[i]);
    ASSERT_GE(label, 0);
    ASSERT_LE(label, 2) << "pixel " << i;
    ++sizes[label];
    // States on its own which pixels have to be label 0: the masked ones, the incoherent ones and
    // the island. The scene has just the coherences 0.05 and 0.9, so any threshold between them
    // would split it the same way.
    const bool untrusted = mask.data[i] == 0.0f || coherence.data[i] < 0.3f ||
                           (i / cols >= 70 && i / cols < 73 && i % cols >= 144 && i % cols < 147);
    EXPECT_EQ(label == 0, untrusted) << "pixel " << i;
  }
  // The left part has 140 * 150 = 21000 pixels less the lake, about 18200, the right part 50 * 150
  // = 7500. The order of the labels thus follows the size.
  EXPECT_GT(sizes[1], sizes[2]) << "the largest region is 1";
  // Each label's pixels are right up to a constant of the label's own.
  for (int label = 1; label <= 2; ++label) {
    // Works on copies in which all pixels outside the label become NaN, so that the comparison
    // finds a constant for this region alone.
    std::vector<float> part = out.data, its_truth = truth;
    for (size_t i = 0; i < part.size(); ++i)
      if (static_cast<int>(labels.data[i]) != label) part[i] = its_truth[i] = NAN;
    EXPECT_GE(test_support::fraction_congruent(part, its_truth), 0.998) << "label " << label;
  }
  // The same labels as a TIFF of 32-bit unsigned integers.
  ASSERT_EQ(run_program(dir.str(), UNWRAP_EXE,
                        "ifg.npy unw.tif --mask mask.npy --coherence coh.npy --nlooks 5 --conncomp cc.tif --quiet")
                .status,
            0);
  float_image tiff_labels;
  ASSERT_TRUE(ok(load_tiff(dir.file("cc.tif"), &tiff_labels), &error)) << error;
  EXPECT_EQ(tiff_labels.data, labels.data);
  EXPECT_EQ(tiff_labels.integer_max, 4294967295.0);
}

// Pixels can be invalid in three ways: NaN, infinite, or masked out. One pixel of each is planted,
// and the count, the output and the remaining pixels are checked.
TEST(UnwrapTool, InvalidPixelsAreLeftOutCountedAndComeOutAsNaN) {
  scratch_dir dir;
  std::vector<float> truth;
  float_image wrapped = surface(40, 50, 6.0, &truth);
  wrapped.data[0] = NAN;
  wrapped.data[777] = -INFINITY;
  float_image mask = wrapped;
  std::fill(mask.data.begin(), mask.data.end(), 1.0f);
  mask.data[1000] = 0.0f;
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("in.npy"), wrapped), &error)) << error;
  // Saved without a header in row order, and the command gives neither --shape nor --order: the
  // mask takes its shape from the input and the default order for its layout.
  ASSERT_TRUE(ok(save_raw(dir.file("mask.bin"), mask, raw_order::row_major), &error)) << error;

  const program_run r = run_program(dir.str(), UNWRAP_EXE, "in.npy out.npy --mask mask.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  // Without a method given, a map with no residues goes to least squares; compare the noisy tilt
  // above, where the same default picks mcf.
  EXPECT_NE(r.err.find("method auto (ls, 0 residues), 0 refinements"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", 3 invalid pixels, "), std::string::npos) << r.err;
  float_image out;
  ASSERT_TRUE(ok(load_npy(dir.file("out.npy"), &out), &error)) << error;
  for (size_t i = 0; i < out.data.size(); ++i) EXPECT_EQ(std::isnan(out.data[i]), i == 0 || i == 777 || i == 1000) << i;
  // The output is NaN at these places, so the truth is made NaN too and they drop out of the
  // fraction.
  for (size_t i : {0u, 777u, 1000u}) truth[i] = NAN;
  EXPECT_GE(test_support::fraction_congruent(out.data, truth), 0.999);
}

TEST(UnwrapTool, CudaDeviceIsRefusedClearlyWhenNoneAnswers) {
  scratch_dir dir;
  std::vector<float> truth;
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("in.npy"), surface(4, 4, 1.0, &truth)), &error));
  const program_run r = run_program(dir.str(), UNWRAP_EXE, "in.npy out.npy --device cuda");
  // Success means that a device did the work, and the refusal cannot be tested on such a machine.
  // The skip leaves the test at this point.
  if (r.status == 0) GTEST_SKIP() << "a CUDA device answers here";
  EXPECT_EQ(r.status, 2);
  // Which of the three texts appears depends on what the machine lacks, so each of them is
  // accepted.
  EXPECT_TRUE(r.err.find("--device cuda: no CUDA device answers") != std::string::npos ||
              r.err.find("--device cuda: no CUDA driver is installed") != std::string::npos ||
              r.err.find("--device cuda: the CUDA back end") != std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.npy")));
  // auto falls back to the CPU.
  const program_run a = run_program(dir.str(), UNWRAP_EXE, "in.npy out.npy");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.err.find("back end CPU"), std::string::npos) << a.err;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The latter is asked in
// a nested #if because a compiler without __has_feature could not parse the call, even behind a
// defined() on the same line.
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

#if !defined(_WIN32)
TEST(UnwrapTool, RunningOutOfMemoryGivesOneLineExitFourAndNoOutput) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  scratch_dir dir;
  std::vector<float> truth;
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("big.npy"), surface(3000, 3000, 20.0, &truth)), &error)) << error;
  // Address space for the program, the map and its result, not for the solver.
  // Run on a terminal (script gives it one), where a wait for a key would hang
  // until the time limit.
  std::string output;
  // The limit is about 184 MB of address space, while the map and its result take 36 MB each. It
  // is inherited by all that the shell starts: timeout ends a run that hangs, and script, told
  // with -e to pass on the status of its command, throws its own recording away into /dev/null.
  const int status = run_shell(
      dir.str(), std::string("ulimit -v 180000; exec timeout 120 script -qec \"") + UNWRAP_EXE +
                     " big.npy out.npy --device cpu\" /dev/null",
      &output);
  EXPECT_EQ(status, 4) << output;
  EXPECT_NE(output.find("unwrap: out of memory: about "), std::string::npos) << output;
  EXPECT_NE(output.find(" MB needed for a 3000 x 3000 map on the CPU"), std::string::npos) << output;
  // A prompt to press a key would show that the tool waits for the user when it runs on a
  // terminal.
  EXPECT_EQ(output.find("Press"), std::string::npos) << output;
  EXPECT_EQ(output.find("GPUassert"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.npy")));
  EXPECT_TRUE(dir.leftover_temporaries().empty());
#endif
}

TEST(UnwrapTool, AnAddressSpaceLimitNeverHangsTheTool) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  // OpenBLAS reserves about 128 MB for each thread as it loads and retried
  // for ever where the limit refused them, before main, on every run. Now a
  // run that needs no BLAS runs, and one that does runs on the threads the
  // limit leaves room for or says it cannot.
  scratch_dir dir;
  std::vector<float> truth;
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("tiny.npy"), surface(2, 2, 1.0, &truth)), &error)) << error;
  ASSERT_TRUE(ok(save_npy(dir.file("map.npy"), surface(60, 70, 5.0, &truth)), &error)) << error;
  const struct {
    const char* args;
    // True where the run has to succeed under each of the limits. False allows a failure too, but
    // just the orderly one checked below.
    bool must_run;
  } runs[] = {
      {"tiny.npy a.npy --method mcf", true},
      {"tiny.npy b.npy", true},
      {"map.npy c.npy --method ls", true},
      {"map.npy d.npy --method irls", false},
      {"map.npy e.npy --method ls --transform gemm", false},
  };
  // The limits are in KiB, from about 154 MB to about 717 MB. The same commands run again under
  // each of them, hence --overwrite.
  for (const char* limit : {"150000", "300000", "700000"})
    for (const auto& run : runs) {
      std::string output;
      const int status = run_shell(dir.str(), std::string("ulimit -v ") + limit + "; exec timeout 60 " + UNWRAP_EXE +
                                                  " " + run.args + " --quiet --overwrite",
                                   &output);
      // 124 is the status timeout returns when it had to stop the command, so this is the check
      // for a hang; the status checks below deal with runs that ended by themselves.
      EXPECT_NE(status, 124) << "hung under ulimit -v " << limit << ": " << run.args;
      if (run.must_run) {
        EXPECT_EQ(status, 0) << limit << " " << run.args << ": " << output;
      } else if (status != 0) {
        EXPECT_EQ(status, 4) << limit << " " << run.args << ": " << output;
        EXPECT_EQ(output.rfind("unwrap: out of memory: ", 0), 0u) << output;
        // Exactly one newline, so the message is a single line with nothing from a library before
        // or after it.
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
      }
    }
#endif
}

#if defined(__linux__)
TEST(UnwrapTool, ACpuRunLoadsNoCudaLibrary) {
  scratch_dir dir;
  std::vector<float> truth;
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("in.npy"), surface(30, 40, 3.0, &truth)), &error)) << error;
  // ldd lists what the program is linked to, while LD_DEBUG=files makes the loader log each
  // library as it is opened at run time. Both are needed, since a library opened on demand does
  // not show up in the first list.
  std::string linked;
  ASSERT_EQ(run_shell(dir.str(), std::string("ldd ") + UNWRAP_EXE, &linked), 0) << linked;
  std::string loaded;
  ASSERT_EQ(run_shell(dir.str(), std::string("LD_DEBUG=files ") + UNWRAP_EXE + " in.npy out.npy", &loaded), 0)
      << loaded;
  // The command names no device, so this makes sure that the run was one on the CPU; the absence
  // of the CUDA libraries in the log means something only then.
  EXPECT_NE(loaded.find("back end CPU"), std::string::npos) << loaded;
  for (const char* library : {"libcudart", "libcublas", "libcufft", "phase_cuda_backend", "libopencv", "libgdal"}) {
    EXPECT_EQ(linked.find(library), std::string::npos) << library << " is linked:\n" << linked;
    EXPECT_EQ(loaded.find(library), std::string::npos) << library << " is loaded";
  }
}
#endif

#if defined(PHASE_TIFF_SONAME) && defined(PHASE_PNG_SONAME)
// libtiff and libpng are opened only for their files: a run on .npy files
// loads neither, and where they cannot be loaded (files of their names that
// are no libraries stand first on the search path), .npy files still work
// while a TIFF file or a preview gets a message naming the file and the
// library, its exit status, and no file.
TEST(UnwrapTool, TiffPngAndGdalLibrariesAreOpenedOnlyForTheirFiles) {
  scratch_dir dir;
  std::vector<float> truth;
  std::string error;
  const float_image wrapped = surface(30, 40, 3.0, &truth);
  ASSERT_TRUE(ok(save_npy(dir.file("in.npy"), wrapped), &error)) << error;
  ASSERT_TRUE(ok(save_tiff(dir.file("in.tif"), wrapped), &error)) << error;
  std::string loaded;
  ASSERT_EQ(run_shell(dir.str(), std::string("LD_DEBUG=files ") + UNWRAP_EXE + " in.npy first.npy", &loaded), 0)
      << loaded;
  for (const char* library : {"libtiff", "libpng", "libgdal"})
    EXPECT_EQ(loaded.find(library), std::string::npos) << library;
  // A plain TIFF is read by libtiff alone.
  ASSERT_EQ(run_shell(dir.str(), std::string("LD_DEBUG=files ") + UNWRAP_EXE + " in.tif first.tif", &loaded), 0)
      << loaded;
  EXPECT_EQ(loaded.find("libgdal"), std::string::npos);

  std::filesystem::create_directory(dir.file("broken"));
  // Creating the stream is enough to leave an empty file under the library's name, which the
  // loader finds but cannot load.
  for (const char* library : {PHASE_TIFF_SONAME, PHASE_PNG_SONAME}) std::ofstream(dir.file("broken/") + library);
  const std::string broken = "LD_LIBRARY_PATH=" + dir.file("broken");
  // The variable is handed to this one run, so the test program and the save and load calls in it
  // keep the real libraries.
  EXPECT_EQ(run_program(dir.str(), UNWRAP_EXE, "in.npy plain.npy --quiet", broken).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("plain.npy")));
  // The status tells which side failed: 2 for a TIFF that cannot be read, 3 for a TIFF or a
  // preview that cannot be written. The messages are joined from adjacent literals, so the two
  // SONAME macros have to expand to string literals.
  const struct {
    const char* args;
    int status;
    const char* message;
    const char* absent;
  } runs[] = {
      {"in.tif out.npy", 2, "in.tif: TIFF files need libtiff, and " PHASE_TIFF_SONAME " cannot be loaded", "out.npy"},
      {"in.npy out.tif", 3, "out.tif: TIFF files need libtiff, and " PHASE_TIFF_SONAME " cannot be loaded", "out.tif"},
      {"in.npy out2.npy --preview p.png", 3,
       "p.png: PNG previews need libpng, and " PHASE_PNG_SONAME " cannot be loaded", "p.png"},
  };
  for (const auto& run : runs) {
    const program_run r = run_program(dir.str(), UNWRAP_EXE, run.args, broken);
    EXPECT_EQ(r.status, run.status) << run.args << "\n" << r.err;
    EXPECT_NE(r.err.find(run.message), std::string::npos) << run.args << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file(run.absent))) << run.args;
  }
}
#endif
#endif

TEST(UnwrapTool, ShortOptionsVersionAndTheEndOfOptions) {
  scratch_dir dir;
  // Version and help are what the user asked for, so they go to standard output with status 0, and
  // no file names are needed.
  program_run r = run_program(dir.str(), UNWRAP_EXE, "-V");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("unwrap [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
  r = run_program(dir.str(), UNWRAP_EXE, "-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: unwrap", 0), 0u);
  // After "--", a file may start with '-'; -q is --quiet.
  std::vector<float> truth;
  const float_image wrapped = surface(20, 30, 3.0, &truth);
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("-in.npy"), wrapped), &error)) << error;
  // Without the "--", a name such as -in.npy would be read as an unknown option, which the table
  // of refused calls covers with -x.
  r = run_program(dir.str(), UNWRAP_EXE, "-q -- -in.npy -out.npy");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::exists(dir.file("-out.npy")));
}

TEST(UnwrapTool, HelpNamesEveryOption) {
  scratch_dir dir;
  const program_run r = run_program(dir.str(), UNWRAP_EXE, "--help");
  EXPECT_EQ(r.status, 0);
  // The list is kept by hand, so the help text for a new option is checked once its name is added
  // here. The last entry also ties the help to the exit status that the memory tests expect.
  for (const char* word : {"--method", "--refine", "--mask", "--shape", "--order", "--transform", "--device",
                           "--preview", "--overwrite", "--quiet", "--coherence", "--nlooks", "--conncomp",
                           "--conncomp-min-size", "--conncomp-coherence", "--band", "--version", ".npy", ".tif",
                           "4 out of memory or a device failure"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

}  // namespace
