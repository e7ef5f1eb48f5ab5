// phase_unwrap and make_inputs run as a user runs them: the console
// transcript, the exit statuses, and the files they leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "io/npy_format.h"
#include "io/raw_format.h"
#include "io_check.h"
#include "run_program.h"
#include "synthetic_phase.h"
#include "test_support.h"

#ifdef HAVE_CUDA_RUNTIME
#include <cuda_runtime.h>
#endif

namespace {

using test_support::scratch_dir;

// The two sides differ on purpose of these tests: a file stored in the wrong order or a left
// matrix swapped for a right one has other values or another size. Products stay small, at most
// 640 * 640 = 409600, so int arithmetic holds them.
const int kRows = 480, kCols = 640;
// The order is part of the contract: `reader_blocks` and the size check of make_inputs pair these
// names by index with element counts. After the image come left matrices of 480 x 480 and right
// ones of 640 x 640, in turn.
const char* const kInputs[] = {"Image_Wrapped.bin", "DCT_XL.bin", "DCT_XR.bin", "IDCT_XL.bin", "IDCT_XR.bin"};

// Blank lines are kept as empty strings, which the transcript check relies on. A newline at the
// very end adds no extra entry, and an empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fills the folder with the five inputs and with truth.bin, the unwrapped phase that later results
// are compared with. The ASSERT needs a void function, and a failure in it leaves only this
// helper, not the calling test.
void make_default_inputs(const scratch_dir& dir) {
  const program_run r = run_program(dir.str(), MAKE_INPUTS_EXE, ". --truth truth.bin");
  ASSERT_EQ(r.status, 0) << r.err;
}

// The lines of the reader's block for an input of `elements` floats.
std::vector<std::string> reader_block(const std::string& name, long elements) {
  // Four bytes per float: the image's 307200 elements give 1228800 bytes.
  const std::string bytes = std::to_string(elements * 4), n = std::to_string(elements);
  // These strings are regular expressions, not plain text: `.+` stands for the memory address,
  // which changes from run to run. The block describes a file of exactly the needed length, as it
  // expects all n of n elements to be read.
  return {"==================== ",
          " read_data: ",
          "\tInputfile '" + name + "' opened. ",
          "\tFilesize is " + bytes + " bytes. ",
          "\t" + bytes + " bytes of memory succesfully allocated at .+ ",
          "\t" + n + " elements out of " + n + " read. ",
          " "};
}

// Seven lines for each of the five inputs, 35 in all, in the order of `kInputs`.
std::vector<std::string> reader_blocks() {
  const long counts[] = {kRows * kCols, kRows * kRows, kCols * kCols, kRows * kRows, kCols * kCols};
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    const std::vector<std::string> block = reader_block(kInputs[i], counts[i]);
    lines.insert(lines.end(), block.begin(), block.end());
  }
  return lines;
}

// The exponent is a capture group of its own, so each use of this pattern adds one group to those
// around it. It takes "-3.14159" and "1e-05" but not "nan" or "inf", so a run that prints those
// fails the match.
const std::string kNumber = "-?[0-9.]+(e[-+][0-9]+)?";

// Lines of a complete run's standard output, as patterns.
std::vector<std::string> expected_transcript() {
  // Tests index into this list by position, so a line added here shifts them. Entries 0 to 34 are
  // the reader blocks, 35 to 44 the five scaling pairs, 50 the timing line, and 53 the closing
  // message.
  std::vector<std::string> lines = reader_blocks();
  const std::string before = " Before scaling: min = " + kNumber + ", max =  " + kNumber + "\\.";
  const std::string after = " After scaling: min = 0, max =  1\\.";
  // One pair per input. The sixth pair, for the result, follows the timing line below.
  for (int i = 0; i < 5; ++i) lines.insert(lines.end(), {before, after});
  lines.insert(lines.end(), {"", "Start computing results using OpenBLAS\\.\\.\\.", "", "done\\.\\.\\.", "",
                             " 100 iterations in (" + kNumber + ") ms ===> (" + kNumber +
                                 ") ms per Unwrap iteration",
                             before, after, "Successfully reached end of program"});
  return lines;
}

// Compares line by line, each pattern against the whole line rather than a part of it. The size
// check comes first because it keeps `actual[i]` in range; it also catches surplus lines at the
// end.
void expect_lines_match(const std::vector<std::string>& actual, const std::vector<std::string>& patterns) {
  ASSERT_EQ(actual.size(), patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i)
    EXPECT_TRUE(std::regex_match(actual[i], std::regex(patterns[i])))
        << "line " << i << ": '" << actual[i] << "' does not match '" << patterns[i] << "'";
}

TEST(PhaseUnwrap, CompleteRunPrintsTheTranscriptAndWritesTheResult) {
  scratch_dir dir;
  make_default_inputs(dir);
  const program_run r = run_program(dir.str(), PHASE_UNWRAP_EXE);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  expect_lines_match(lines, expected_transcript());

  // The scaling lines of the wrapped input and of the matrices show their ranges.
  EXPECT_EQ(lines[35], " Before scaling: min = -3.14159, max =  3.14156.");
  EXPECT_EQ(lines[37], " Before scaling: min = -0.0645497, max =  0.0645497.");

  // The average is the total over 100 in single precision.
  std::smatch m;
  // `m` keeps iterators into `lines[50]`, so that string must live unchanged while the groups are
  // read.
  ASSERT_TRUE(std::regex_match(lines[50], m, std::regex(expected_transcript()[50])));
  // Group 2 is the exponent inside the first `kNumber`, which is why the average is group 3.
  const float total = std::stof(m[1].str()), average = std::stof(m[3].str());
  // The tolerance is relative, to allow for the digits lost in printing: a total of 1234.5 ms
  // expects 12.345 ms, give or take about 0.00012 ms.
  EXPECT_NEAR(average, total / 100.0f, 1e-5f * total / 100.0f);

  // The whole of stderr is compared, so one more warning would fail here. The text expected holds
  // only where both display variables are unset.
  EXPECT_EQ(r.err,
            "phase_unwrap: wrote the unwrapped phase to Image_Unwrapped.bin (480 x 640 float32, column-major)\n"
            "phase_unwrap: no display (DISPLAY and WAYLAND_DISPLAY are unset); wrote the six images as PNG "
            "files to unwrap_display/\n");

  // The result file is the unwrapped truth up to one whole turn.
  const std::vector<float> result = test_support::read_floats(dir.file("Image_Unwrapped.bin"));
  const std::vector<float> truth = test_support::read_floats(dir.file("truth.bin"));
  ASSERT_EQ(result.size(), static_cast<size_t>(kRows * kCols));
  // Both files are column-major, so they are compared index by index without reordering. Of the
  // 307200 pixels at most 307 may disagree.
  EXPECT_GE(test_support::fraction_congruent(result, truth), 0.999);
  EXPECT_TRUE(dir.leftover_temporaries().empty());

  // Without a display the six scaled images are PNG files of the matrices' sizes.
  const struct {
    const char* file;
    int rows, cols;
  } pngs[] = {{"wrapped_input_image.png", kRows, kCols}, {"dct_xl.png", kRows, kRows},
              {"dct_xr.png", kCols, kCols},              {"idct_xl.png", kRows, kRows},
              {"idct_xr.png", kCols, kCols},             {"unwrapped_output_image.png", kRows, kCols}};
  for (const auto& p : pngs) {
    // IMREAD_UNCHANGED keeps the depth and channels of the file. The default mode would turn a
    // grey image into three channels, and the type check below would say nothing about what was
    // written.
    const cv::Mat image = cv::imread(dir.file(std::string("unwrap_display/") + p.file), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty()) << p.file;
    EXPECT_EQ(image.type(), CV_8UC1) << p.file;
    EXPECT_EQ(image.rows, p.rows) << p.file;
    EXPECT_EQ(image.cols, p.cols) << p.file;
    double lo, hi;
    // Scaling maps the smallest value to 0 and the largest to 1, so each image must reach both
    // ends of the 8-bit range.
    cv::minMaxLoc(image, &lo, &hi);
    EXPECT_EQ(lo, 0) << p.file;
    EXPECT_EQ(hi, 255) << p.file;
  }
  // The result image is the scaled result file, to 8-bit rounding.
  const cv::Mat shown = cv::imread(dir.file("unwrap_display/unwrapped_output_image.png"), cv::IMREAD_UNCHANGED);
  // Reordered so that index i means row i / 640 and column i % 640, as the image is addressed
  // below.
  const std::vector<float> rows = test_support::colmajor_to_rowmajor(result, kRows, kCols);
  const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
  // The step of 97 shares no factor with 640, so the samples move through the columns instead of
  // staying in a few: i = 970 is row 1, column 330. Rounding to a whole grey level costs up to
  // 0.5; the other 0.01 is room for float arithmetic.
  for (int i = 0; i < kRows * kCols; i += 97)
    EXPECT_NEAR(shown.at<uchar>(i / kCols, i % kCols), 255.0 * (rows[i] - *lo) / (*hi - *lo), 0.51) << i;
}

// A display that is named but does not answer is no error: the exit status stays 0, and the
// message gives this reason instead of the one for unset variables.
TEST(PhaseUnwrap, DisplayThatCannotBeOpenedFallsBackToFiles) {
  scratch_dir dir;
  make_default_inputs(dir);
  const program_run r = run_program(dir.str(), PHASE_UNWRAP_EXE, "", "DISPLAY=:987");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("phase_unwrap: the X display ':987' cannot be opened; wrote the six images as PNG files to "
                       "unwrap_display/"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("unwrap_display/unwrapped_output_image.png")));
  EXPECT_NE(r.out.find("Successfully reached end of program"), std::string::npos);
}

// Even `--help` must start a normal, complete run, so the full transcript is expected and not a
// usage text.
TEST(PhaseUnwrap, CommandLineArgumentsChangeNothing) {
  scratch_dir dir;
  make_default_inputs(dir);
  const program_run r = run_program(dir.str(), PHASE_UNWRAP_EXE, "--help extra 42");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_lines_match(lines_of(r.out), expected_transcript());
}

// One way to spoil an input. A count of 0 leaves an empty file in place, which is reported as too
// short, while -1 removes the file and is reported as unreadable.
struct bad_input_case {
  const char* label;
  const char* file;         // input file to change
  long elements;            // new element count, or -1 to delete the file
  const char* stderr_line;  // the line that must appear
};

TEST(PhaseUnwrap, UnusableInputsStopBeforeAnyDeviceWork) {
  const bad_input_case cases[] = {
      {"missing image", "Image_Wrapped.bin", -1,
       "phase_unwrap: Image_Wrapped.bin: cannot be read (missing or unreadable); needs 307200 elements, found 0"},
      {"short right matrix", "DCT_XR.bin", 409599,
       "phase_unwrap: DCT_XR.bin: too short; needs 409600 elements, found 409599"},
      {"empty left matrix", "IDCT_XL.bin", 0, "phase_unwrap: IDCT_XL.bin: too short; needs 230400 elements, found 0"},
  };
  for (const bad_input_case& c : cases) {
    // A new folder for each case, so that the damage of one does not reach the next.
    scratch_dir dir;
    make_default_inputs(dir);
    const std::string path = dir.file(c.file);
    // The sign must be tested first, as 0 is a valid size to cut to. The count 409599 becomes
    // 1638396 bytes, one float short of a 640 x 640 matrix.
    if (c.elements < 0)
      std::filesystem::remove(path);
    else
      std::filesystem::resize_file(path, c.elements * 4);
    const program_run r = run_program(dir.str(), PHASE_UNWRAP_EXE);
    EXPECT_EQ(r.status, 2) << c.label;
    // Only the last line is compared, because a missing file also makes the reader print a system
    // error line before it.
    EXPECT_EQ(lines_of(r.err).back(), c.stderr_line) << c.label << "\n" << r.err;
    EXPECT_EQ(r.out.find("Before scaling"), std::string::npos) << c.label;
    EXPECT_EQ(r.out.find("Start computing"), std::string::npos) << c.label;
    // Each block's header has 20 equals signs, so 100 show that reading went on past the bad file.
    // The scaling lines hold that sign too, but none are printed in these runs.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '='), 5 * 20) << c.label << ": all five reader blocks";
    EXPECT_FALSE(std::filesystem::exists(dir.file("Image_Unwrapped.bin"))) << c.label;
  }
}

TEST(PhaseUnwrap, EveryBadFileGetsItsOwnLine) {
  scratch_dir dir;
  make_default_inputs(dir);
  std::filesystem::remove(dir.file("DCT_XL.bin"));
  std::filesystem::resize_file(dir.file("IDCT_XR.bin"), 100);
  const program_run r = run_program(dir.str(), PHASE_UNWRAP_EXE);
  EXPECT_EQ(r.status, 2);
  const std::vector<std::string> err = lines_of(r.err);
  // Only the missing file causes a perror line; the short one opens normally. The fatal check also
  // guards the three indexes below.
  ASSERT_EQ(err.size(), 3u) << r.err;  // the reader's perror line, then one line per file
  // `rfind` with position 0 tests for a prefix. The rest of the line is the system's own wording
  // and is left open.
  EXPECT_EQ(err[0].rfind("\tError reading inputfile : ", 0), 0u);
  EXPECT_NE(err[1].find("DCT_XL.bin: cannot be read"), std::string::npos);
  // The 100 bytes left in the file are 25 floats. The reports come in the order of `kInputs`.
  EXPECT_NE(err[2].find("IDCT_XR.bin: too short; needs 409600 elements, found 25"), std::string::npos);
}

TEST(PhaseUnwrap, LongerFileIsUsedWithAWarning) {
  scratch_dir dir;
  make_default_inputs(dir);
  {
    // The inner block closes the stream, and so flushes it, before the program reads the file.
    // Append mode keeps the 230400 elements already there.
    std::ofstream grow(dir.file("DCT_XL.bin"), std::ios::binary | std::ios::app);
    // Values far outside the matrix's range, so that using them by mistake would spoil the result
    // and fail the comparison with the truth.
    const float extra[2] = {1e9f, -1e9f};
    grow.write(reinterpret_cast<const char*>(extra), sizeof extra);
  }
  const program_run r = run_program(dir.str(), PHASE_UNWRAP_EXE);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.err).front(),
            "phase_unwrap: warning: DCT_XL.bin: holds 230402 elements, needs 230400; the first 230400 are used");
  const std::vector<float> result = test_support::read_floats(dir.file("Image_Unwrapped.bin"));
  EXPECT_GE(test_support::fraction_congruent(result, test_support::read_floats(dir.file("truth.bin"))), 0.999);
}

TEST(PhaseUnwrap, UnwritableResultFailsAndLeavesNoResultFile) {
  scratch_dir dir;
  make_default_inputs(dir);
  // A folder of that name, not empty, cannot be replaced by the result.
  std::filesystem::create_directory(dir.file("Image_Unwrapped.bin"));
  std::ofstream(dir.file("Image_Unwrapped.bin/keep")) << "x";
  const program_run r = run_program(dir.str(), PHASE_UNWRAP_EXE);
  // Status 3 means the output could not be written, as distinct from 2 for unusable inputs.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("phase_unwrap: Image_Unwrapped.bin: cannot be put in place"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("Image_Unwrapped.bin")));
  EXPECT_TRUE(dir.leftover_temporaries().empty());
  EXPECT_EQ(r.out.find("Successfully reached end of program"), std::string::npos);
}

#ifdef PHASE_UNWRAP_CUDA_EXE
// Line of the first device allocation the run makes (d_A) in the set-up source: GPUassert must name it.
int first_allocation_line() {
  // Finds the line by its text, counted from 1, so edits elsewhere in that source do not disturb
  // the test. If the allocation is reworded, the search string must follow. An unreadable file or
  // no match gives -1, which then fails the comparison of the message.
  std::ifstream in(SETUP_SOURCE);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.find("GPU_CHECK(device_malloc(&s->d_A,") != std::string::npos) return n;
  }
  return -1;
}

TEST(PhaseUnwrapCuda, WithoutAGpuTheRunEndsAtTheFirstAllocation) {
  void* probe = nullptr;
  // The test process makes a tiny allocation itself to learn which error this machine gives. That
  // same code is then expected as the program's exit status and in its message.
  const cudaError_t status = cudaMalloc(&probe, 4);
  if (status == cudaSuccess) {
    // Freed before the skip, because GTEST_SKIP returns from the test at once.
    cudaFree(probe);
    GTEST_SKIP() << "a GPU answers here; the no-GPU path cannot be shown";
  }
  scratch_dir dir;
  make_default_inputs(dir);
  const program_run r = run_program(dir.str(), PHASE_UNWRAP_CUDA_EXE);
  EXPECT_EQ(r.status, static_cast<int>(status));
  EXPECT_EQ(r.err, std::string("GPUassert: ") + cudaGetErrorString(status) + " " + SETUP_SOURCE + " " +
                       std::to_string(first_allocation_line()) + "\n");
  // The inputs were read and scaled; nothing after the allocation ran.
  EXPECT_NE(r.out.find(" After scaling"), std::string::npos);
  EXPECT_EQ(r.out.find("Start computing"), std::string::npos);
  EXPECT_EQ(r.out.find("cudaGetDeviceProperties"), std::string::npos);
}
#endif

TEST(MakeInputs, WritesFiveColumnMajorFilesAndTheTruth) {
  scratch_dir dir;
  const program_run r = run_program(dir.str(), MAKE_INPUTS_EXE, "out --truth truth.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  const long sizes[] = {kRows * kCols, kRows * kRows, kCols * kCols, kRows * kRows, kCols * kCols};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(std::filesystem::file_size(dir.file(std::string("out/") + kInputs[i])), sizes[i] * 4u) << kInputs[i];

  const std::vector<float> wrapped = test_support::read_floats(dir.file("out/Image_Wrapped.bin"));
  const std::vector<float> truth = test_support::read_floats(dir.file("truth.bin"));
  ASSERT_EQ(truth.size(), wrapped.size());
  // Exact equality is right here, since wrapping the stored float truth must repeat the stored
  // result. ASSERT stops at the first difference instead of reporting up to 307200 of them.
  for (size_t i = 0; i < truth.size(); ++i) ASSERT_EQ(wrapped[i], wrap_phase(truth[i])) << i;
  // Column-major: the second stored element is row 1 of column 0.
  const std::vector<float> expected = synthetic_surface(kRows, kCols, 20.0);
  // The surface is generated row by row, so row 1 of column 0 is at index 640 there and at index 1
  // in the file.
  EXPECT_EQ(truth[1], expected[kCols]);

  // DCT_XL (C_480, rows are frequencies) stored column-major: element (0, 1) is at index 480.
  const std::vector<float> dct_xl = test_support::read_floats(dir.file("out/DCT_XL.bin"));
  // Frequency 0 is constant at sqrt(1 / 480) = 0.0456435, while element (1, 0), checked next, is
  // about 0.0645494. A matrix stored row by row would have these two swapped.
  EXPECT_FLOAT_EQ(dct_xl[kRows], static_cast<float>(std::sqrt(1.0 / kRows)));
  EXPECT_FLOAT_EQ(dct_xl[1], static_cast<float>(std::sqrt(2.0 / kRows) * std::cos(3.14159265358979 / (2 * kRows))));
}

TEST(MakeInputs, FromConvertsAUsersMapAndRejectsAWrongSize) {
  scratch_dir dir;
  float_image map;
  map.rows = kRows;
  map.cols = kCols;
  // Sines stay within -1 and 1, inside the range of a wrapped phase, so the map can be expected
  // back bit for bit after conversion.
  for (int i = 0; i < kRows * kCols; ++i) map.data.push_back(std::sin(0.001f * i));
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file("map.npy"), map), &error)) << error;
  // A raw file carries no shape, so this one is accepted by its byte count and its row-major order
  // is taken as given; the .npy file states its own rows and columns.
  ASSERT_TRUE(ok(save_raw(dir.file("map.raw"), map, raw_order::row_major), &error)) << error;

  for (const char* source : {"map.npy", "map.raw"}) {
    const program_run r = run_program(dir.str(), MAKE_INPUTS_EXE, std::string("out --from ") + source);
    ASSERT_EQ(r.status, 0) << source << ": " << r.err;
    const std::vector<float> written = test_support::read_floats(dir.file("out/Image_Wrapped.bin"));
    EXPECT_EQ(test_support::colmajor_to_rowmajor(written, kRows, kCols), map.data) << source;
  }

  float_image wrong;
  wrong.rows = 10;
  wrong.cols = 20;
  wrong.data.assign(200, 0.0f);
  ASSERT_TRUE(ok(save_npy(dir.file("small.npy"), wrong), &error)) << error;
  program_run r = run_program(dir.str(), MAKE_INPUTS_EXE, "out2 --from small.npy");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "make_inputs: small.npy: the map is 10 x 20; needs 480 x 640 (rows x cols)\n");
  // The size is checked before the image is written, so a refused map leaves no image file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out2/Image_Wrapped.bin")));

  // The same 200 floats as raw bytes. With no shape to report, the message gives byte counts: 800
  // against 480 * 640 * 4 = 1228800.
  test_support::write_bytes(dir.file("small.raw"), wrong.data.data(), 800);
  r = run_program(dir.str(), MAKE_INPUTS_EXE, "out2 --from small.raw");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("small.raw: holds 800 bytes; 480 x 640 float32 needs 1228800"), std::string::npos) << r.err;
}

TEST(MakeInputs, HelpDescribesEveryOption) {
  scratch_dir dir;
  const program_run r = run_program(dir.str(), MAKE_INPUTS_EXE, "--help");
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"usage: make_inputs", "--truth", "--from", ".npy", ".tif", "column-major"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  // An unknown option is a usage error with status 1, apart from the 2 given for a map of the
  // wrong size.
  EXPECT_EQ(run_program(dir.str(), MAKE_INPUTS_EXE, "--bogus").status, 1);
}

}  // namespace
