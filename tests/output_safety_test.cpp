// The unwrap tool never destroys a file by a slip: no input, no file of the
// user's beside the output, no file behind a planted link; a run leaves all
// its outputs or none, also when it is stopped by a signal or a file-size
// limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/npy_format.h"
#include "io_check.h"
#include "run_program.h"
#include "synthetic_phase.h"
#include "test_support.h"

namespace {

using test_support::scratch_dir;

void save_map(const scratch_dir& dir, const std::string& name, int rows, int cols, int frames = 1) {
  float_image im;
  im.rows = rows, im.cols = cols, im.frames = frames, im.stack = frames > 1;
  const std::vector<float> frame = wrap_phases(synthetic_surface(rows, cols, 3.0));
  for (int f = 0; f < frames; ++f) im.data.insert(im.data.end(), frame.begin(), frame.end());
  std::string error;
  ASSERT_TRUE(ok(save_npy(dir.file(name), im), &error)) << error;
}

std::string contents(const std::string& path) { return test_support::read_text(path); }

TEST(OutputSafety, NoInputOrFileOfTheUsersIsReplacedBySlip) {
  scratch_dir dir;
  save_map(dir, "a.npy", 8, 9);
  save_map(dir, "map0.npy", 8, 9);
  save_map(dir, "map1.npy", 9, 8);
  save_map(dir, "m.npy", 8, 9);
  std::filesystem::create_symlink("a.npy", dir.file("link_to_a.npy"));
  const std::string input = contents(dir.file("a.npy")), second = contents(dir.file("map1.npy")),
                    mask = contents(dir.file("m.npy"));
  const struct {
    const char* label;
    const char* args;
    const char* message;
  } refused[] = {
      {"output is the input", "a.npy a.npy --overwrite", "a.npy: is the input a.npy"},
      {"output is the input by another path", "a.npy ./a.npy --overwrite", "./a.npy: is the input a.npy"},
      {"output links to the input", "a.npy link_to_a.npy --overwrite", "link_to_a.npy: is the input a.npy"},
      {"output is the mask", "a.npy m.npy --mask m.npy --overwrite", "m.npy: is the mask m.npy"},
      {"output is the weights", "a.npy m.npy --weights m.npy --overwrite", "m.npy: is the weights file m.npy"},
      {"a glob of two maps", "map0.npy map1.npy", "map1.npy: exists; give --overwrite to replace it"},
  };
  for (const auto& c : refused) {
    const program_run r = run_program(dir.str(), UNWRAP_EXE, c.args);
    EXPECT_EQ(r.status, 2) << c.label << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.label << ": " << r.err;
  }
  EXPECT_EQ(contents(dir.file("a.npy")), input);
  EXPECT_EQ(contents(dir.file("map1.npy")), second);
  EXPECT_EQ(contents(dir.file("m.npy")), mask);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link_to_a.npy")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.npy")));
  EXPECT_TRUE(dir.leftover_temporaries().empty());

  // --overwrite replaces an older result, and only the result.
  ASSERT_EQ(run_program(dir.str(), UNWRAP_EXE, "map0.npy out.npy --quiet").status, 0);
  const program_run again = run_program(dir.str(), UNWRAP_EXE, "map1.npy out.npy --quiet");
  EXPECT_EQ(again.status, 2) << again.err;
  const program_run replaced = run_program(dir.str(), UNWRAP_EXE, "map1.npy out.npy --quiet --overwrite");
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  float_image back;
  std::string error;
  ASSERT_TRUE(ok(load_npy(dir.file("out.npy"), &back), &error)) << error;
  EXPECT_EQ(back.rows, 9);
}

TEST(OutputSafety, TheTemporaryFileTouchesNoNameOfTheUsers) {
  scratch_dir dir;
  save_map(dir, "a.npy", 8, 9);
  // A file of the user's, and a link planted at the name a fixed temporary
  // file would have had, pointing at a file to protect.
  std::ofstream(dir.file("kept.npy.tmp")) << "the user's own";
  std::ofstream(dir.file("victim")) << "not to be touched";
  std::filesystem::create_symlink("victim", dir.file("out.npy.tmp"));
  // A link as the output itself is replaced by the result, not written through.
  std::filesystem::create_symlink("victim", dir.file("linked.npy"));
  // The longest name a folder entry may have.
  const std::string longest = std::string(251, 'n') + ".npy";
  for (const std::string& args : {std::string("a.npy out.npy"), std::string("a.npy kept.npy"),
                                  std::string("a.npy linked.npy --overwrite"), "a.npy " + longest}) {
    const program_run r = run_program(dir.str(), UNWRAP_EXE, args + " --quiet");
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  }
  EXPECT_EQ(contents(dir.file("kept.npy.tmp")), "the user's own");
  EXPECT_EQ(contents(dir.file("victim")), "not to be touched");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("out.npy.tmp")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("out.npy")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("linked.npy")));
  float_image back;
  std::string error;
  for (const std::string& name : {std::string("out.npy"), std::string("linked.npy"), longest})
    EXPECT_TRUE(ok(load_npy(dir.file(name), &back), &error)) << name << ": " << error;
  EXPECT_TRUE(dir.leftover_temporaries().empty());
}

TEST(OutputSafety, AFailedPreviewLeavesNoOutput) {
  scratch_dir dir;
  save_map(dir, "a.npy", 8, 9);
  std::filesystem::create_directory(dir.file("p.png"));
  std::ofstream(dir.file("p.png/keep")) << "x";
  const program_run r = run_program(dir.str(), UNWRAP_EXE, "a.npy out.npy --preview p.png --overwrite");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("p.png: is a folder"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.npy")));
  EXPECT_TRUE(dir.leftover_temporaries().empty());
}

#ifndef _WIN32
TEST(OutputSafety, AFileSizeLimitIsAWriteErrorThatLeavesNothing) {
  scratch_dir dir;
  save_map(dir, "a.npy", 100, 100);  // a 40 kB result
  std::string output;
  const int status = run_shell(dir.str(), std::string("ulimit -f 8; exec ") + UNWRAP_EXE + " a.npy out.npy", &output);
  EXPECT_EQ(status, 3) << output;
  EXPECT_NE(output.find("unwrap: out.npy: write failed: File too large"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.npy")));
  EXPECT_TRUE(dir.leftover_temporaries().empty());
}

TEST(OutputSafety, ASignalDuringTheWriteRemovesTheTemporaryFile) {
  scratch_dir dir;
  save_map(dir, "stack.npy", 256, 256, 400);  // a 105 MB result, written in tens of milliseconds
  const struct {
    const char* name;
    int number;
  } signals[] = {{"INT", 2}, {"TERM", 15}, {"HUP", 1}};
  for (const auto& s : signals) {
    // Job control, so that the job in the background takes SIGINT as a terminal would give it.
    const std::string line = std::string("set -m; ") + UNWRAP_EXE +
                             " stack.npy out.npy --method ls --overwrite & pid=$!; "
                             "for i in $(seq 20000); do ls .unwrap-* >/dev/null 2>&1 && break; sleep 0.001; done; "
                             "kill -" + s.name + " $pid; wait $pid; echo status $?";
    std::string output;
    ASSERT_EQ(run_shell(dir.str(), line, &output), 0) << output;
    const bool finished_first = output.find("status 0") != std::string::npos;
    if (!finished_first) {
      EXPECT_NE(output.find("status " + std::to_string(128 + s.number)), std::string::npos) << s.name << ": " << output;
      EXPECT_FALSE(std::filesystem::exists(dir.file("out.npy"))) << s.name;
    }
    EXPECT_TRUE(dir.leftover_temporaries().empty()) << s.name;
    std::filesystem::remove(dir.file("out.npy"));
  }
}
#endif

}  // namespace
