/*
 * Checks the readers and writers of .npy, TIFF and headerless raw files by saving, loading and
 * comparing float_image values in a scratch directory created by each test that touches the disk.
 * Files the writers would not produce (other dtypes, Fortran order, false headers, foreign pages)
 * are built as bytes, or through OpenCV or libtiff, and then given to the loaders. Calls that
 * return an engine_status mostly go through ok(), which yields a bool and puts the text of a
 * failure in error; refusals are checked by a part of that text. Helpers such as payload_of write
 * samples in the machine's byte order, so the little-endian headers used here fit a little-endian
 * machine.
 */
#include "io_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "core/phase_math.h"
#include "io/image_libraries.h"
#include "io/npy_format.h"
#include "io/raw_format.h"
#include "io/tiff_format.h"
#include "test_support.h"

namespace {

using test_support::npy_bytes;
using test_support::scratch_dir;

// Builds a row-major map whose values are multiples of 0.5, which float32 holds exactly, so the
// tests can compare with == after a round trip. sample(3, 5) runs from -3 to 4. The frame and
// stack fields keep their defaults.
float_image sample(int rows, int cols) {
  float_image im;
  im.rows = rows;
  im.cols = cols;
  for (int i = 0; i < rows * cols; ++i) im.data.push_back(0.5f * i - 3.0f);
  return im;
}

// A .npy file with the given header dictionary and payload, version 1.0.
template <class T>
std::string payload_of(const std::vector<T>& v) {
  // The length is given explicitly because samples contain zero bytes, which would end a C string
  // early. Three doubles give 24 bytes.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// back is reused from one format to the next, so each loader must replace the earlier contents;
// appending would make the data comparison fail.
TEST(ArrayIo, EveryFormatRoundTrips) {
  scratch_dir dir;
  const float_image im = sample(3, 5);
  std::string error;
  float_image back;

  ASSERT_TRUE(ok(save_npy(dir.file("a.npy"), im), &error)) << error;
  ASSERT_TRUE(ok(load_npy(dir.file("a.npy"), &back), &error)) << error;
  EXPECT_EQ(back.rows, 3);
  EXPECT_EQ(back.cols, 5);
  EXPECT_EQ(back.data, im.data);

  ASSERT_TRUE(ok(save_tiff(dir.file("a.tif"), im), &error)) << error;
  ASSERT_TRUE(ok(load_tiff(dir.file("a.tif"), &back), &error)) << error;
  EXPECT_EQ(back.rows, 3);
  EXPECT_EQ(back.data, im.data);

  // col_major must stay last: both passes write a.bin, and the check after the loop reads the
  // column-major one.
  for (raw_order order : {raw_order::row_major, raw_order::col_major}) {
    ASSERT_TRUE(ok(save_raw(dir.file("a.bin"), im, order), &error)) << error;
    ASSERT_TRUE(ok(load_raw(dir.file("a.bin"), 3, 5, order, &back), &error)) << error;
    EXPECT_EQ(back.data, im.data);
  }
  // Column-major on disk means the first stored elements are column 0.
  const std::vector<float> stored = test_support::read_floats(dir.file("a.bin"));
  // Element 1 on disk is row 1, column 0, which is index 1 * 5 + 0 = 5 in row-major memory: -0.5.
  // A row-major file would hold im.data[1] = -2.5 there.
  EXPECT_EQ(stored[1], im.data[5]);
  EXPECT_TRUE(dir.leftover_temporaries().empty());
}

// One file needs both conversions, float64 to float32 and column order to row order, so this
// checks that they work together.
TEST(ArrayIo, NpyFloat64FortranOrderIsConvertedToRowMajorFloat32) {
  scratch_dir dir;
  // 2 x 3 array [[1, 2, 3], [4, 5, 6]] stored column by column.
  const std::vector<double> fortran = {1, 4, 2, 5, 3, 6};
  const std::string bytes =
      npy_bytes("{'descr': '<f8', 'fortran_order': True, 'shape': (2, 3), }", payload_of(fortran));
  test_support::write_bytes(dir.file("f.npy"), bytes.data(), bytes.size());
  float_image im;
  std::string error;
  ASSERT_TRUE(ok(load_npy(dir.file("f.npy"), &im), &error)) << error;
  EXPECT_EQ(im.data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// One refused file: its header dictionary, the size of its zero-filled payload, and the text that
// must appear in the error.
struct bad_npy {
  const char* label;
  std::string dict;
  size_t payload_bytes;
  const char* message;  // part of the error that must appear
};

TEST(ArrayIo, BadNpyFilesAreRefusedWithAClearMessage) {
  // Apart from the truncated case, the payload sizes agree with the stated shapes, so a size check
  // cannot hide the refusal that is meant: four dimensions is 1 * 2 * 2 * 2 * 4 = 32 bytes. The
  // truncated case claims 4 * 4 * 4 = 64 bytes and holds 40.
  const bad_npy cases[] = {
      {"big-endian complex", "{'descr': '>c8', 'fortran_order': False, 'shape': (2, 2), }", 32, "unsupported dtype '>c8'"},
      {"big-endian", "{'descr': '>f4', 'fortran_order': False, 'shape': (2, 2), }", 16, "little-endian"},
      {"four dimensions", "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 2, 2, 2), }", 32, "4 dimensions"},
      {"one dimension", "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }", 16, "1 dimensions"},
      {"empty", "{'descr': '<f4', 'fortran_order': False, 'shape': (0, 5), }", 0, "empty"},
      {"truncated", "{'descr': '<f4', 'fortran_order': False, 'shape': (4, 4), }", 40, "truncated"},
      {"no shape", "{'descr': '<f4', 'fortran_order': False, }", 16, "malformed"},
  };
  scratch_dir dir;
  for (const bad_npy& c : cases) {
    const std::string path = dir.file("bad.npy");
    const std::string bytes = npy_bytes(c.dict, std::string(c.payload_bytes, '\0'));
    test_support::write_bytes(path, bytes.data(), bytes.size());
    float_image im;
    std::string error;
    EXPECT_FALSE(ok(load_npy(path, &im), &error)) << c.label;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
    // rfind with position 0 can match only at the start of the string, so a result of 0 means the
    // message begins with the path, not merely that it contains it.
    EXPECT_EQ(error.rfind(path, 0), 0u) << c.label << " names the file: " << error;
  }
}

// Masks and weights come as the user holds them: bools, any integer, floats.
TEST(ArrayIo, StacksRoundTripAsThreeDimensionalNpyAndMultiPageTiff) {
  scratch_dir dir;
  float_image stack = sample(4, 3);  // 3 frames of 2 x 2, values 0.5 i - 3
  // The twelve values stay as they are and only the shape changes: 3 * 2 * 2 = 12, with frame f
  // starting at index 4 f.
  stack.rows = 2, stack.cols = 2, stack.frames = 3, stack.stack = true;
  for (const char* name : {"s.npy", "s.tif"}) {
    std::string error;
    ASSERT_TRUE(ok(save_phase_map(dir.file(name), stack, raw_order::row_major), &error)) << error;
    float_image back;
    // Rows and columns are passed as 0 because both formats carry their own shape; the checks
    // below show that the 2 x 2 x 3 comes from the file.
    ASSERT_TRUE(ok(load_phase_map(dir.file(name), 0, 0, raw_order::row_major, &back), &error)) << error;
    EXPECT_TRUE(back.stack) << name;
    EXPECT_EQ(back.frames, 3) << name;
    EXPECT_EQ(back.rows, 2) << name;
    EXPECT_EQ(back.data, stack.data) << name;
  }
  // A stack cannot go into a headerless file, which holds one map.
  std::string error;
  EXPECT_FALSE(ok(save_raw(dir.file("s.bin"), stack, raw_order::row_major), &error));
  EXPECT_NE(error.find("needs a .npy or .tif output"), std::string::npos) << error;
}

TEST(ArrayIo, FortranOrderStacksAreReadFrameByFrame) {
  // Shape (2, 2, 3): element (f, r, c) = 100 f + 10 r + c, stored with f
  // running fastest, then r, then c.
  std::vector<float> fortran;
  // The innermost loop runs fastest, so f is innermost here. The first four values pushed are 0,
  // 100, 10, 110.
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 2; ++r)
      for (int f = 0; f < 2; ++f) fortran.push_back(100.0f * f + 10.0f * r + c);
  scratch_dir dir;
  const std::string bytes =
      npy_bytes("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2, 3), }", payload_of(fortran));
  test_support::write_bytes(dir.file("f.npy"), bytes.data(), bytes.size());
  float_image im;
  std::string error;
  ASSERT_TRUE(ok(load_npy(dir.file("f.npy"), &im), &error)) << error;
  // In memory the frames follow one another, each in row order. Index 3 is therefore (0, 1, 0) =
  // 10, and the second frame starts at index 6 with 100.
  EXPECT_EQ(im.data, (std::vector<float>{0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112}));
}

// Each page can be read on its own, which the two saves below confirm for writing; only the pair
// in one file is refused, since the frames of a stack share one shape.
TEST(ArrayIo, TiffPagesOfDifferentShapesAreRefused) {
  scratch_dir dir;
  float_image a = sample(2, 2), b = sample(3, 2);
  std::string error;
  ASSERT_TRUE(ok(save_tiff(dir.file("a.tif"), a), &error)) << error;
  ASSERT_TRUE(ok(save_tiff(dir.file("b.tif"), b), &error)) << error;
  // Two pages of different shapes, put together with OpenCV's multi-page writer.
  const std::vector<cv::Mat> pages = {cv::Mat(2, 2, CV_32F, a.data.data()), cv::Mat(3, 2, CV_32F, b.data.data())};
  // The cv::Mat headers point into a.data and b.data without copying, so both images must stay
  // alive and unresized until this call has written the pages.
  ASSERT_TRUE(cv::imwritemulti(dir.file("mixed.tif"), pages));
  float_image back;
  EXPECT_FALSE(ok(load_tiff(dir.file("mixed.tif"), &back), &error));
  EXPECT_NE(error.find("page 2 is 3x2, page 1 2x2"), std::string::npos) << error;
}

// Each dtype is read from the same four-element payload twice, once declared in C order and once
// in Fortran order, so conversion and reordering are checked together for every type listed.
TEST(ArrayIo, IntegerAndBoolArraysAreReadAsFloats) {
  struct typed {
    const char* descr;
    std::string payload;  // four elements, C order
    std::vector<float> values;
  };
  // The arrays hold extremes and negative values where sign or width could be mistaken: 65535 read
  // as signed would be -1, and 4000000000 does not fit in int32. All of them are exact in float32,
  // even 4000000000 = 15625000 * 256, so the comparison below can be exact.
  const int8_t i1[] = {-128, -1, 0, 127};
  const uint16_t u2[] = {0, 1, 65535, 300};
  const int16_t i2[] = {-32768, -2, 5, 32767};
  const uint32_t u4[] = {0, 7, 4000000000u, 1};
  const int64_t i8[] = {-5, 0, 1, 1234567};
  // The one-byte strings are built with a length of 4 because they start with a zero byte; without
  // it the constructor would stop there and give an empty payload.
  const typed cases[] = {
      {"|b1", std::string("\x00\x01\x01\x00", 4), {0, 1, 1, 0}},
      {"|u1", std::string("\x00\x01\xff\x10", 4), {0, 1, 255, 16}},
      {"|i1", std::string(reinterpret_cast<const char*>(i1), 4), {-128, -1, 0, 127}},
      {"<u2", std::string(reinterpret_cast<const char*>(u2), 8), {0, 1, 65535, 300}},
      {"<i2", std::string(reinterpret_cast<const char*>(i2), 8), {-32768, -2, 5, 32767}},
      {"<u4", std::string(reinterpret_cast<const char*>(u4), 16), {0, 7, 4e9f, 1}},
      {"<i8", std::string(reinterpret_cast<const char*>(i8), 32), {-5, 0, 1, 1234567}},
  };
  scratch_dir dir;
  for (const typed& c : cases)
    for (bool fortran : {false, true}) {
      const std::string dict = std::string("{'descr': '") + c.descr + "', 'fortran_order': " +
                               (fortran ? "True" : "False") + ", 'shape': (2, 2), }";
      // The payload is the same for both orders; only the header changes its meaning. In a 2 x 2
      // array just the middle two elements trade places, so <u2 reads as 0, 1, 65535, 300 in C
      // order and 0, 65535, 1, 300 in Fortran order.
      const std::string bytes = npy_bytes(dict, c.payload);
      test_support::write_bytes(dir.file("t.npy"), bytes.data(), bytes.size());
      float_image im;
      std::string error;
      ASSERT_TRUE(ok(load_npy(dir.file("t.npy"), &im), &error)) << c.descr << ": " << error;
      // Fortran order stores (0,0), (1,0), (0,1), (1,1).
      const std::vector<float> expected =
          fortran ? std::vector<float>{c.values[0], c.values[2], c.values[1], c.values[3]} : c.values;
      EXPECT_EQ(im.data, expected) << c.descr << (fortran ? " Fortran" : " C");
    }
}

TEST(ArrayIo, OtherBadInputsNameTheFileAndTheProblem) {
  scratch_dir dir;
  std::string error;
  float_image im;
  // Eight bytes are two float32 values, while a 2 x 2 map needs 4 * 4 = 16. A raw file has no
  // header, so its size is what can be checked against the requested shape.
  test_support::write_bytes(dir.file("short.bin"), "12345678", 8);
  EXPECT_FALSE(ok(load_raw(dir.file("short.bin"), 2, 2, raw_order::row_major, &im), &error));
  EXPECT_NE(error.find("holds 8 bytes"), std::string::npos) << error;
  EXPECT_NE(error.find("needs 16"), std::string::npos) << error;

  // The same eight bytes go to the .npy and TIFF readers, which must refuse them by content: the
  // format follows from the function called, not from the .bin extension.
  EXPECT_FALSE(ok(load_npy(dir.file("short.bin"), &im), &error));
  EXPECT_NE(error.find("not a .npy"), std::string::npos) << error;

  EXPECT_FALSE(ok(load_tiff(dir.file("short.bin"), &im), &error));
  EXPECT_NE(error.find("cannot be decoded"), std::string::npos) << error;

  EXPECT_FALSE(ok(load_npy(dir.file("absent.npy"), &im), &error));
  EXPECT_NE(error.find("absent.npy: cannot be opened"), std::string::npos) << error;

  // im8 starts with other values on purpose or not, they must all be replaced: the load below has
  // to leave four times 3.
  float_image im8 = sample(2, 2);
  const cv::Mat eight_bit(2, 2, CV_8U, cv::Scalar(3));
  std::vector<uchar> tiff;
  cv::imencode(".tiff", eight_bit, tiff);
  test_support::write_bytes(dir.file("u8.tif"), tiff.data(), tiff.size());
  ASSERT_TRUE(ok(load_tiff(dir.file("u8.tif"), &im8), &error)) << error;
  EXPECT_EQ(im8.data, std::vector<float>(4, 3.0f));
  // integer_max is the largest value the sample type can hold, 255 for 8-bit unsigned, and not the
  // largest one present, which is 3.
  EXPECT_EQ(im8.integer_max, 255.0);
  const cv::Mat colour(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  // imencode replaces the contents of the buffer, so the vector can be used again for the colour
  // image.
  cv::imencode(".tiff", colour, tiff);
  test_support::write_bytes(dir.file("rgb.tif"), tiff.data(), tiff.size());
  EXPECT_FALSE(ok(load_tiff(dir.file("rgb.tif"), &im8), &error));
  EXPECT_NE(error.find("holds 3 channel(s) of 8-bit unsigned integers; needs one channel"), std::string::npos)
      << error;

  // The folder missing/folder does not exist, so the save has to report a failure; it is not
  // expected to create the folders.
  EXPECT_FALSE(ok(save_npy(dir.file("missing/folder/out.npy"), sample(1, 1)), &error));
  EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
}

// Only a dot in the last path component counts. In dir.v2/name the dot belongs to the folder, so
// the extension is empty and not ".v2/name".
TEST(ArrayIo, ExtensionIsLowerCasedAndIgnoresFolders) {
  EXPECT_EQ(file_extension("a/b.NPY"), ".npy");
  EXPECT_EQ(file_extension("dir.v2/name"), "");
  EXPECT_EQ(file_extension("x.tiff"), ".tiff");
}

}  // namespace

namespace {

// A little-endian TIFF of one-channel float32 pages written by hand, so that
// its header can claim what its data does not hold: each page claims
// rows x cols in one strip of strip_bytes at the end of the file, of which
// the file holds data_bytes.
std::string claimed_tiff(uint32_t rows, uint32_t cols, int pages, uint16_t compression, uint32_t strip_bytes,
                         uint32_t data_bytes) {
  // The eight header bytes are the little-endian mark II, the number 42 (the character *) as 16
  // bits, and a 32-bit offset of the first directory, filled in below. The explicit length keeps
  // the zero bytes.
  std::string f("II*\0\0\0\0\0", 8);
  // Both helpers take an offset and look up &f[at] on each call, so they remain valid after
  // f.resize moves the string. memcpy allows fields at any alignment.
  const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
  const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
  const int entries = 10;
  // A directory is a 2-byte entry count, 12 bytes for each entry and a 4-byte offset of the next
  // directory: 2 + 120 + 4 = 126. The image data follows the last directory, at 8 + 126 = 134 for
  // one page and 8 + 378 = 386 for three.
  const size_t ifd_bytes = 2 + 12 * entries + 4;
  const uint32_t data_at = static_cast<uint32_t>(8 + ifd_bytes * pages);
  put32(4, 8);
  for (int p = 0; p < pages; ++p) {
    const size_t at = f.size();
    f.resize(at + ifd_bytes, '\0');
    put16(at, entries);
    // The tags are in ascending order, as TIFF requires. Type 3 is a 16-bit value and type 4 a
    // 32-bit one. All pages give the same data_at, so they share one strip of data.
    const struct {
      uint16_t tag, type;
      uint32_t value;
    } tags[entries] = {{256, 4, cols},       {257, 4, rows},       {258, 3, 32}, {259, 3, compression},
                       {262, 3, 1},          {273, 4, data_at},    {277, 3, 1},  {278, 4, rows},
                       {279, 4, strip_bytes}, {339, 3, 3}};
    for (int e = 0; e < entries; ++e) {
      const size_t entry = at + 2 + 12 * e;
      put16(entry, tags[e].tag);
      put16(entry + 2, tags[e].type);
      put32(entry + 4, 1);
      // A 16-bit value takes the first two of the entry's four value bytes; the other two stay
      // zero from the resize.
      if (tags[e].type == 3)
        put16(entry + 8, static_cast<uint16_t>(tags[e].value));
      else
        put32(entry + 8, tags[e].value);
    }
    // Links to the directory that the next pass appends directly after this one; 0 on the last
    // page ends the chain.
    put32(at + 2 + 12 * entries, p + 1 < pages ? static_cast<uint32_t>(at + ifd_bytes) : 0);
  }
  // Appends data_bytes whatever strip_bytes claims; the difference between the two is what makes a
  // header false.
  f.append(data_bytes, '\0');
  return f;
}

TEST(ArrayIo, TiffHeadersThatClaimMoreThanTheFileHoldsAreRefusedBeforeAllocating) {
  scratch_dir dir;
  // The large pages claim 30000 * 30000 * 4 = 3.6 billion bytes, which still fits in 32 bits. The
  // last case is small: a 4 x 4 page needs 64 bytes and says so, but the file ends after 20.
  const struct {
    const char* label;
    uint32_t rows, cols;
    int pages;
    uint16_t compression;
    uint32_t strip_bytes, data_bytes;
    const char* message;
  } cases[] = {
      // libtiff may take a strip's byte count from the page's shape instead:
      // then the strip runs past the end of the file.
      {"30000 x 30000 in 16 bytes", 30000, 30000, 1, 1, 16, 16, "claim.tif: TIFF page 1 "},
      {"three such pages", 30000, 30000, 3, 1, 16, 16, "(truncated)"},
      {"deflate cannot hold it either", 30000, 30000, 1, 8, 16, 16, "but holds 16 bytes of image data (truncated)"},
      {"a strip beyond the end", 4, 4, 1, 1, 64, 20, "claims image data beyond the end of the file"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("claim.tif");
    const std::string bytes = claimed_tiff(c.rows, c.cols, c.pages, c.compression, c.strip_bytes, c.data_bytes);
    test_support::write_bytes(path, bytes.data(), bytes.size());
    float_image im;
    // The status is kept instead of going through ok(), because its kind must be bad_input;
    // running out of memory would also be a failure, but the wrong one.
    const engine_status s = load_tiff(path, &im);
    EXPECT_EQ(s.kind, failure_kind::bad_input) << c.label;
    EXPECT_NE(s.message.find(c.message), std::string::npos) << c.label << ": " << s.message;
    // Capacity also shows memory that was reserved and not filled. The limit is 2^20 floats, 4
    // MiB, against the 900 million floats a 30000 x 30000 page would need.
    EXPECT_LT(im.data.capacity(), size_t{1} << 20) << c.label;
  }
  // The same form holding its data is read.
  const std::string whole = claimed_tiff(4, 4, 2, 1, 64, 64);
  test_support::write_bytes(dir.file("whole.tif"), whole.data(), whole.size());
  float_image im;
  std::string error;
  ASSERT_TRUE(ok(load_tiff(dir.file("whole.tif"), &im), &error)) << error;
  // Both pages point at the same 64 bytes, which is enough for each 4 x 4 page, so the file is
  // read as two frames.
  EXPECT_EQ(im.frames, 2);
}

TEST(ArrayIo, ManyTiffPagesAreReadInOrder) {
  // Pages were once found by number, each walk from the first page: 20,000
  // pages took 14 s.
  scratch_dir dir;
  float_image stack;
  stack.rows = 1, stack.cols = 2, stack.frames = 20000, stack.stack = true;
  // Frame f holds {f, -f}, so every frame is different and a swapped, repeated or skipped page
  // breaks the comparison. Values up to 19999 are exact in float32.
  for (int f = 0; f < stack.frames; ++f) stack.data.insert(stack.data.end(), {float(f), -float(f)});
  std::string error;
  ASSERT_TRUE(ok(save_tiff(dir.file("many.tif"), stack), &error)) << error;
  float_image back;
  ASSERT_TRUE(ok(load_tiff(dir.file("many.tif"), &back), &error)) << error;
  EXPECT_EQ(back.frames, stack.frames);
  EXPECT_EQ(back.data, stack.data);
}

// A page of a TIFF written through libtiff: its samples' kind, their bytes
// in the machine's order, its subfile type, and whether it is tiled (one
// 16 x 16 tile).
struct tiff_page {
  // bytes holds the rows one after another without padding: rows * cols * bits / 8 bytes. A tiled
  // page may be at most 16 x 16, because one tile is written.
  uint32_t rows, cols;
  uint16_t format, bits;
  std::string bytes;
  uint32_t subfile = 0;
  bool tiled = false;
};

// Writes the pages in order into one file. It returns void because the ASSERT macros return from
// the enclosing function; a failed one ends this helper, not the test that called it.
void write_tiff_pages(const std::string& path, const std::vector<tiff_page>& pages) {
  std::string error;
  const tiff_calls* t = tiff_library(&error);
  ASSERT_NE(t, nullptr) << error;
  TIFF* tif = t->TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  for (const tiff_page& p : pages) {
    // The fields come before any pixels, since libtiff works out the size of a scanline or tile
    // from them.
    t->TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.cols);
    t->TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.rows);
    t->TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    t->TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
    t->TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.format);
    t->TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    t->TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    t->TIFFSetField(tif, TIFFTAG_SUBFILETYPE, p.subfile);
    const size_t item = p.bits / 8, row_bytes = p.cols * item;
    if (p.tiled) {
      t->TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
      t->TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
      // A tile is written whole, even when the page is smaller, so the rest is zero padding. For a
      // 2 x 2 complex64 page a tile row is 16 * 8 = 128 bytes and a page row 16, so row 1 is
      // copied to offset 128.
      std::string tile(16 * 16 * item, '\0');
      for (uint32_t r = 0; r < p.rows && r < 16; ++r) tile.replace(r * 16 * item, row_bytes, p.bytes, r * row_bytes, row_bytes);
      ASSERT_GE(t->TIFFWriteTile(tif, &tile[0], 0, 0, 0, 0), 0);
    } else {
      t->TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows);
      for (uint32_t r = 0; r < p.rows; ++r) {
        // The row is copied out because TIFFWriteScanline takes a non-const buffer, while the page
        // is const.
        std::string row = p.bytes.substr(r * row_bytes, row_bytes);
        ASSERT_GE(t->TIFFWriteScanline(tif, &row[0], r, 0), 0);
      }
    }
    // Ends the current page and begins an empty one, which is why the loop sets every field again
    // for each page.
    ASSERT_TRUE(t->TIFFWriteDirectory(tif));
  }
  t->TIFFClose(tif);
}

template <class T>
std::string bytes_of(std::initializer_list<T> values) {
  // T is named by the caller, so integer literals become samples of the right width:
  // bytes_of<float>({1, 0}) gives 8 bytes of float32.
  return payload_of(std::vector<T>(values));
}

// GCC 12 warns that the strings of a table of aggregates may be used
// uninitialised, which they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(ArrayIo, TiffOfEveryRealOrComplexSampleKindReadsAsItsValueOrPhase) {
  scratch_dir dir;
  const float nan = NAN;
  const float half_pi = static_cast<float>(kPiDouble / 2);
  // One page and what it must read as. integer_max is the top of the type's range for integer
  // samples and 0 for float and complex ones.
  struct kind_case {
    const char* label;
    tiff_page page;
    std::vector<float> expected;  // NaN where the pixel is invalid
    bool complex_phase;
    double integer_max;
  };
  // Complex samples are (real, imaginary) pairs that read as their argument: (0, 2) gives pi/2,
  // (-1, 0) gives pi, (1, 1) gives pi/4, and (0, 0) has no argument and gives NaN. The tiled pages
  // also show that the tile's padding does not reach the result.
  const std::vector<kind_case> cases = {
      {"complex64: the argument, NaN at amplitude 0",
       {1, 3, SAMPLEFORMAT_COMPLEXIEEEFP, 64, bytes_of<float>({0.f, 2.f, -1.f, 0.f, 0.f, 0.f}), 0, false},
       {half_pi, static_cast<float>(kPiDouble), nan}, true, 0.0},
      {"complex128",
       {1, 2, SAMPLEFORMAT_COMPLEXIEEEFP, 128, bytes_of<double>({1.0, 1.0, 3.0, 0.0}), 0, false},
       {static_cast<float>(kPiDouble / 4), 0.0f}, true, 0.0},
      {"complex64 in a tile", {2, 2, SAMPLEFORMAT_COMPLEXIEEEFP, 64, bytes_of<float>({1, 0, 0, 1, 0, -1, 0, 0}), 0, true},
       {0.0f, half_pi, -half_pi, nan}, true, 0.0},
      {"float64", {1, 2, SAMPLEFORMAT_IEEEFP, 64, bytes_of<double>({-2.5, 1e-3}), 0, false}, {-2.5f, 1e-3f}, false, 0.0},
      {"int16", {1, 2, SAMPLEFORMAT_INT, 16, bytes_of<int16_t>({-300, 7}), 0, false}, {-300.0f, 7.0f}, false, 32767.0},
      {"uint16 in a tile", {1, 2, SAMPLEFORMAT_UINT, 16, bytes_of<uint16_t>({65535, 1}), 0, true}, {65535.0f, 1.0f},
       false, 65535.0},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("kind.tif");
    write_tiff_pages(path, {c.page});
    float_image im;
    std::string error;
    ASSERT_TRUE(ok(load_tiff(path, &im), &error)) << c.label << ": " << error;
    // An ASSERT, so that the loop below does not index past the end of a result that is too short.
    ASSERT_EQ(im.data.size(), c.expected.size()) << c.label;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // NaN is unequal even to itself, so invalid pixels need their own check. The others allow a
      // few units in the last place, as the argument is a computed value.
      if (std::isnan(c.expected[i]))
        EXPECT_TRUE(std::isnan(im.data[i])) << c.label << ", pixel " << i;
      else
        EXPECT_FLOAT_EQ(im.data[i], c.expected[i]) << c.label << ", pixel " << i;
    }
    EXPECT_EQ(im.complex_phase, c.complex_phase) << c.label;
    EXPECT_EQ(im.integer_max, c.integer_max) << c.label;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(ArrayIo, ComplexNpyReadsAsItsPhaseInEitherOrder) {
  scratch_dir dir;
  // (2, 2) complex64 in C order: 1, i / -i, 0; and complex128 in Fortran order.
  const std::string c8 = npy_bytes("{'descr': '<c8', 'fortran_order': False, 'shape': (2, 2), }",
                                   payload_of(std::vector<float>{1, 0, 0, 1, 0, -1, 0, 0}));
  // Stored column by column, the pairs are 1, -i, i, 0 at (0,0), (1,0), (0,1), (1,1). In row order
  // that is 1, i, -i, 0, the same map as the complex64 file, so one set of checks serves both.
  const std::string c16 = npy_bytes("{'descr': '<c16', 'fortran_order': True, 'shape': (2, 2), }",
                                    payload_of(std::vector<double>{1, 0, 0, -1, 0, 1, 0, 0}));
  test_support::write_bytes(dir.file("c8.npy"), c8.data(), c8.size());
  test_support::write_bytes(dir.file("c16.npy"), c16.data(), c16.size());
  const float half_pi = static_cast<float>(kPiDouble / 2);
  for (const char* name : {"c8.npy", "c16.npy"}) {
    float_image im;
    std::string error;
    ASSERT_TRUE(ok(load_npy(dir.file(name), &im), &error)) << error;
    EXPECT_TRUE(im.complex_phase) << name;
    ASSERT_EQ(im.data.size(), 4u) << name;
    EXPECT_FLOAT_EQ(im.data[0], 0.0f) << name;
    EXPECT_FLOAT_EQ(im.data[1], half_pi) << name;
    EXPECT_FLOAT_EQ(im.data[2], -half_pi) << name;
    EXPECT_TRUE(std::isnan(im.data[3])) << name << ": amplitude 0 is no phase";
  }
}

TEST(ArrayIo, TiffOverviewsAndMasksAreNoFramesOfTheStack) {
  // A cloud-optimised GeoTIFF holds its map, then reduced copies of it.
  scratch_dir dir;
  const std::string full = bytes_of<float>({1, 2, 3, 4, 5, 6, 7, 8});
  // The second page differs from the first in shape and the third in sample kind, so either would
  // be refused as a frame. The file loads only because their subfile types exclude them before
  // pages are compared.
  write_tiff_pages(dir.file("cog.tif"), {{2, 4, SAMPLEFORMAT_IEEEFP, 32, full},
                                         {1, 2, SAMPLEFORMAT_IEEEFP, 32, bytes_of<float>({9, 9}), FILETYPE_REDUCEDIMAGE},
                                         {2, 4, SAMPLEFORMAT_UINT, 8, std::string(8, '\1'), FILETYPE_MASK}});
  float_image im;
  std::string error;
  ASSERT_TRUE(ok(load_tiff(dir.file("cog.tif"), &im), &error)) << error;
  EXPECT_EQ(im.frames, 1);
  // With one full page left the result is a plain map, not a stack of one frame.
  EXPECT_FALSE(im.stack);
  EXPECT_EQ(im.data, std::vector<float>({1, 2, 3, 4, 5, 6, 7, 8}));

  // Two full pages of the same kind are a stack; of different kinds, refused.
  write_tiff_pages(dir.file("mixed.tif"), {{2, 4, SAMPLEFORMAT_IEEEFP, 32, full},
                                           {2, 4, SAMPLEFORMAT_UINT, 8, std::string(8, '\1')}});
  // The second page has the same samples as the mask above but the default subfile type 0, so it
  // counts as a frame and its 8-bit kind conflicts with the float page.
  EXPECT_FALSE(ok(load_tiff(dir.file("mixed.tif"), &im), &error));
  EXPECT_NE(error.find("page 2 holds other samples than page 1"), std::string::npos) << error;
}

}  // namespace

