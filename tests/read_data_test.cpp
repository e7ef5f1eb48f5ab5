/*
 * Feeds read_data files made in a scratch folder and checks its exact console text, the element
 * count and the buffer. run_reader captures both streams around the call, and the expected text is
 * built afterwards, because it contains the address of the buffer that came back. The caller of
 * run_reader owns that buffer and releases it with free.
 */
#include "host/read_data.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace {

using test_support::scratch_dir;

struct reader_output {
  float* buffer;
  // Not set here, so a test that expects 0 after a failed read relies on read_data to store it.
  int64_t elements;
  std::string out, err;
};

reader_output run_reader(const std::string& path) {
  reader_output r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.buffer = read_data(path.c_str(), &r.elements);
  fflush(stdout);
  fflush(stderr);
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// The form of %p differs between C libraries, so the expected address is formatted at run time.
std::string pointer_text(const void* p) {
  char text[64];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

const char kBanner[] = "==================== \n read_data: \n";

// Integer division drops a partial element: 1228803 bytes give 307200 elements, with the last
// three bytes uncounted.
std::string full_block(const std::string& path, int bytes, const void* buffer, int read) {
  return std::string(kBanner) + "\tInputfile '" + path + "' opened. \n" + "\tFilesize is " + std::to_string(bytes) +
         " bytes. \n" + "\t" + std::to_string(bytes) + " bytes of memory succesfully allocated at " +
         pointer_text(buffer) + " \n" + "\t" + std::to_string(read) + " elements out of " +
         std::to_string(bytes / 4) + " read. \n \n";
}

struct size_case {
  const char* label;
  int bytes;
  int elements;
};

class ReadDataSizes : public testing::TestWithParam<size_case> {};

TEST_P(ReadDataSizes, PrintsTheFullBlockAndReadsWholeElements) {
  const size_case c = GetParam();
  scratch_dir dir;
  const std::string path = dir.file("input.bin");
  std::string bytes(static_cast<size_t>(c.bytes), '\0');
  // Stops before a partial element, whose bytes stay zero. Twelve bytes hold 0.25, 1.25 and 2.25;
  // quarters of this size are exact in a float, so the values can be compared for equality.
  for (int i = 0; i + 4 <= c.bytes; i += 4) {
    const float v = static_cast<float>(i / 4) + 0.25f;
    std::memcpy(&bytes[i], &v, 4);
  }
  test_support::write_bytes(path, bytes.data(), bytes.size());

  reader_output r = run_reader(path);
  // An empty file must give a buffer too: null is kept for failure.
  ASSERT_NE(r.buffer, nullptr) << c.label;
  EXPECT_EQ(r.out, full_block(path, c.bytes, r.buffer, c.elements)) << c.label;
  EXPECT_EQ(r.err, "") << c.label;
  EXPECT_EQ(r.elements, c.elements);
  for (int i = 0; i < c.elements; ++i) ASSERT_EQ(r.buffer[i], static_cast<float>(i) + 0.25f) << i;
  free(r.buffer);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadDataSizes,
                         testing::Values(size_case{"three floats", 12, 3},
                                         size_case{"image plus three bytes", 480 * 640 * 4 + 3, 480 * 640},
                                         size_case{"empty", 0, 0}),
                         [](const testing::TestParamInfo<size_case>& info) {
                           // Test names may hold only letters, digits and underscores, so "three
                           // floats" becomes three_floats.
                           std::string name = info.param.label;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

TEST(ReadData, MissingFilePrintsOnlyTheBannerAndTheSystemError) {
  scratch_dir dir;
  const std::string path = dir.file("absent.bin");
  reader_output r = run_reader(path);
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_EQ(r.elements, 0);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, std::string("\tError reading inputfile : ") + std::strerror(ENOENT) + "\n");
}

TEST(ReadData, FileOfTwoGibibytesTakesTheAllocationFailurePath) {
  scratch_dir dir;
  const std::string path = dir.file("huge.bin");
  test_support::write_bytes(path, "", 0);
  std::error_code ec;
  // 2147483648 is 2^31, one more than a signed 32-bit int can hold.
  std::filesystem::resize_file(path, 2147483648ull, ec);  // sparse: no disk space used
  if (ec) GTEST_SKIP() << "cannot make a sparse 2 GiB file here: " << ec.message();

  reader_output r = run_reader(path);
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_EQ(r.out, std::string(kBanner) + "\tInputfile '" + path + "' opened. \n" +
                       "\tFilesize is 2147483648 bytes. \n" + "\n File will not be read. \n \n");
  // The reason expected beside the allocation message is EFBIG, file too large, not ENOMEM.
  EXPECT_EQ(r.err, std::string("\tProblem allocating memory.: ") + std::strerror(EFBIG) + "\n");
}

TEST(ReadData, DirectoryIsRefusedWithoutReading) {
  scratch_dir dir;
  reader_output r = run_reader(dir.str());
  EXPECT_EQ(r.buffer, nullptr);
  EXPECT_EQ(r.elements, 0);
  EXPECT_NE(r.err, "");
  // free accepts null, so this matters only when the null check above has failed.
  free(r.buffer);
}

}  // namespace
