// Georeferenced rasters as an InSAR user brings them: complex interferogram
// GeoTIFFs with coherence, nodata and several bands, through real GDAL.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "io/image_libraries.h"
#include "io/npy_format.h"
#include "io/phase_formats.h"
#include "run_program.h"
#include "synthetic_phase.h"
#include "test_support.h"

namespace {

using test_support::scratch_dir;

#ifdef PHASE_HAVE_GDAL

// Reading back looks only for the name "WGS 84" in the projection, because GDAL may return the
// same coordinate system with its text laid out differently.
const char* const kWgs84 =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
    "UNIT[\"degree\",0.0174532925199433]]";
// In GDAL's order: x origin, x step per column, x step per row, y origin, y step per column, y
// step per row. The last term is negative because rows run southward. The corner of the pixel at
// row 10, column 20 lies at x = -117.5 + 20 * 0.0005 = -117.49 and y = 35.8 - 10 * 0.0005 =
// 35.795.
const double kTransform[6] = {-117.5, 0.0005, 0.0, 35.8, 0.0, -0.0005};

const gdal_calls& gdal() {
  std::string error;
  const gdal_calls* g = gdal_library(&error);
  if (!g) ADD_FAILURE() << error;
  return *g;
}

// A GeoTIFF of `bands` bands of `type`, band b's pixels from values(b), with
// kTransform, kWgs84 and, where given, a nodata value.
template <class T>
void write_geotiff(const std::string& path, int rows, int cols, GDALDataType type, const std::vector<std::vector<T>>& bands,
                   const double* nodata = nullptr) {
  const gdal_calls& g = gdal();
  // GDAL takes the width before the height, the reverse of this helper's own rows, cols order.
  GDALDatasetH ds = g.GDALCreate(g.GDALGetDriverByName("GTiff"), path.c_str(), cols, rows,
                                 static_cast<int>(bands.size()), type, nullptr);
  ASSERT_NE(ds, nullptr);
  // The cast only satisfies GDAL's non-const C signature; the array is read, not changed.
  g.GDALSetGeoTransform(ds, const_cast<double*>(kTransform));
  g.GDALSetProjection(ds, kWgs84);
  for (size_t b = 0; b < bands.size(); ++b) {
    // GDAL counts bands from 1, the vector from 0.
    GDALRasterBandH band = g.GDALGetRasterBand(ds, static_cast<int>(b) + 1);
    if (nodata) g.GDALSetRasterNoDataValue(band, *nodata);
    // `type` describes the buffer as well as the band, so T has to be its C++ counterpart:
    // std::complex<float> for GDT_CFloat32, float for GDT_Float32. The compiler cannot check that
    // pairing. The two final zeros mean tightly packed pixels, row after row.
    ASSERT_EQ(g.GDALRasterIO(band, GF_Write, 0, 0, cols, rows, const_cast<T*>(bands[b].data()), cols, rows, type, 0, 0),
              CE_None);
  }
  // Closing flushes the pixels and tags to disk, which has to happen before another process opens
  // the file.
  g.GDALClose(ds);
}

// What the tests compare after reading a result back. The pixels are held as double whatever the
// band's own type, which is kept apart in `type`.
struct raster {
  int rows = 0, cols = 0;
  GDALDataType type = GDT_Unknown;
  double transform[6] = {};
  std::string projection;
  bool has_nodata = false;
  double nodata = 0;
  std::vector<double> values;  // band 1
};

raster read_geotiff(const std::string& path) {
  const gdal_calls& g = gdal();
  raster r;
  GDALDatasetH ds = g.GDALOpen(path.c_str(), GA_ReadOnly);
  if (!ds) {
    ADD_FAILURE() << path << " cannot be opened";
    return r;
  }
  r.cols = g.GDALGetRasterXSize(ds), r.rows = g.GDALGetRasterYSize(ds);
  g.GDALGetGeoTransform(ds, r.transform);
  // Copied into a string because the returned pointer belongs to the dataset and does not outlive
  // GDALClose.
  r.projection = g.GDALGetProjectionRef(ds);
  GDALRasterBandH band = g.GDALGetRasterBand(ds, 1);
  r.type = g.GDALGetRasterDataType(band);
  int has = 0;
  // The value alone cannot tell an unset nodata from a real one, so the flag decides has_nodata.
  r.nodata = g.GDALGetRasterNoDataValue(band, &has);
  r.has_nodata = has != 0;
  r.values.resize(static_cast<size_t>(r.rows) * r.cols);
  // GDAL converts to double on the way in. Both float32 and uint32 values fit a double exactly, so
  // the tests can compare nodata and component labels with plain equality.
  EXPECT_EQ(g.GDALRasterIO(band, GF_Read, 0, 0, r.cols, r.rows, r.values.data(), r.cols, r.rows, GDT_Float64, 0, 0),
            CE_None);
  g.GDALClose(ds);
  return r;
}

void expect_georeferenced(const raster& r, const std::string& what) {
  for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(r.transform[k], kTransform[k]) << what << ", term " << k;
  EXPECT_NE(r.projection.find("WGS 84"), std::string::npos) << what << ": " << r.projection;
}

TEST(GeoTiff, AComplexInterferogramWithCoherenceGivesGeoreferencedOutputs) {
  scratch_dir dir;
  const int rows = 90, cols = 120;
  const std::vector<float> truth = synthetic_surface(rows, cols, 10.0);
  std::vector<std::complex<float>> ifg(truth.size());
  std::vector<float> coherence(truth.size(), 0.9f);
  // The amplitude carries no phase information; the argument of each complex pixel is the surface
  // wrapped to one turn.
  for (size_t i = 0; i < truth.size(); ++i) ifg[i] = std::polar(2.0f, truth[i]);
  // A complex zero has no phase and equals the nodata value declared below. With 120 columns,
  // these pixels are columns 0 to 39 of row 0.
  for (size_t i = 0; i < 40; ++i) ifg[i] = 0.0f;  // the first 40 pixels are nodata
  const double zero = 0.0;
  write_geotiff(dir.file("ifg.tif"), rows, cols, GDT_CFloat32, std::vector<std::vector<std::complex<float>>>{ifg},
                &zero);
  write_geotiff(dir.file("coh.tif"), rows, cols, GDT_Float32, std::vector<std::vector<float>>{coherence});

  const program_run r =
      run_program(dir.str(), UNWRAP_EXE, "ifg.tif unw.tif --coherence coh.tif --nlooks 5 --conncomp cc.tif");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", 40 invalid pixels, "), std::string::npos) << r.err;

  const raster unw = read_geotiff(dir.file("unw.tif"));
  expect_georeferenced(unw, "unw.tif");
  EXPECT_EQ(unw.type, GDT_Float32);
  ASSERT_TRUE(unw.has_nodata);
  EXPECT_EQ(unw.nodata, 0.0);
  std::vector<float> got(unw.values.begin(), unw.values.end()), expected = truth;
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(got[i], 0.0f) << "nodata pixel " << i;
    // Set to NaN on both sides so that the nodata pixels stay out of the score.
    got[i] = expected[i] = NAN;
  }
  EXPECT_GE(test_support::fraction_congruent(got, expected), 0.999);

  const raster cc = read_geotiff(dir.file("cc.tif"));
  expect_georeferenced(cc, "cc.tif");
  EXPECT_EQ(cc.type, GDT_UInt32);
  // Invalid pixels carry label 0. The hole covers only part of row 0, so the remaining pixels stay
  // connected through the rows below and form the single component 1.
  for (size_t i = 0; i < cc.values.size(); ++i) EXPECT_EQ(cc.values[i], i < 40 ? 0.0 : 1.0) << "pixel " << i;
}

TEST(GeoTiff, BandPicksABandAndNodataZeroIsInvalid) {
  scratch_dir dir;
  const int rows = 40, cols = 50;
  const std::vector<float> truth = synthetic_surface(rows, cols, 6.0);
  // Band 1 is nodata throughout, so the count of one invalid pixel below can only come from band
  // 2.
  std::vector<float> first(truth.size(), 0.0f), second = wrap_phases(truth);
  second[7] = 0.0f;  // nodata
  const double zero = 0.0;
  write_geotiff(dir.file("two.tif"), rows, cols, GDT_Float32, std::vector<std::vector<float>>{first, second}, &zero);

  program_run r = run_program(dir.str(), UNWRAP_EXE, "two.tif out.tif --band 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(", 1 invalid pixel, "), std::string::npos) << r.err;
  const raster out = read_geotiff(dir.file("out.tif"));
  expect_georeferenced(out, "out.tif");
  std::vector<float> got(out.values.begin(), out.values.end()), expected = truth;
  EXPECT_EQ(got[7], 0.0f);
  got[7] = expected[7] = NAN;
  EXPECT_GE(test_support::fraction_congruent(got, expected), 0.999);

  r = run_program(dir.str(), UNWRAP_EXE, "two.tif bad.tif --band 3");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("two.tif: has 2 band(s); band 3 is not one of them"), std::string::npos) << r.err;
  // A refused run must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("bad.tif")));

  // A .vrt is read, never written.
  r = run_program(dir.str(), UNWRAP_EXE, "two.tif out.vrt");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("out.vrt: a .vrt is read, not written"), std::string::npos) << r.err;
}

// Under a budget a GeoTIFF is read a row at a time into a scratch file:
// the values, NaN at nodata, and the place on the ground are those of the
// file loaded whole, and a tiled run keeps its georeferencing.
TEST(GeoTiff, AnInterferogramReadAWindowAtATimeIsTheOneLoadedWhole) {
  scratch_dir dir;
  const int rows = 90, cols = 120;
  const std::vector<float> truth = synthetic_surface(rows, cols, 10.0);
  std::vector<std::complex<float>> ifg(truth.size());
  for (size_t i = 0; i < truth.size(); ++i) ifg[i] = std::polar(1.5f, truth[i]);
  // The hole crosses a row boundary: pixels 200 to 239 end row 1 and 240 to 259 begin row 2, so
  // reading by rows has to place NaN correctly in both.
  for (size_t i = 200; i < 260; ++i) ifg[i] = 0.0f;
  const double zero = 0.0;
  write_geotiff(dir.file("ifg.tif"), rows, cols, GDT_CFloat32, std::vector<std::vector<std::complex<float>>>{ifg},
                &zero);
  float_image whole;
  ASSERT_TRUE(load_phase_map(dir.file("ifg.tif"), 0, 0, raw_order::row_major, &whole).ok());
  {
    mapped_phase_map mapped;  // its scratch file goes with it
    bool is_mapped = false;
    ASSERT_TRUE(map_phase_map(dir.file("ifg.tif"), 0, 0, 0, &mapped, &is_mapped, dir.file("out.tif")).ok());
    // Without this, a fallback to ordinary loading would leave nothing mapped to compare.
    ASSERT_TRUE(is_mapped);
    const float_image& header = mapped.header;
    EXPECT_EQ(header.rows, rows);
    EXPECT_EQ(header.cols, cols);
    // The header holds the shape and georeferencing only; the pixels are reached through floats().
    EXPECT_TRUE(header.data.empty());
    EXPECT_TRUE(header.complex_phase);
    EXPECT_TRUE(header.geo.georeferenced && header.geo.has_nodata && header.geo.projection == whole.geo.projection);
    // Compared as bytes because NaN is unequal to itself. This also requires both paths to write
    // the same NaN bit pattern.
    EXPECT_EQ(std::memcmp(mapped.floats(), whole.data.data(), whole.data.size() * sizeof(float)), 0);
  }

  const program_run r = run_program(dir.str(), UNWRAP_EXE, "ifg.tif unw.tif --tiles 2x2 --tile-overlap 16");
  ASSERT_EQ(r.status, 0) << r.err;
  const raster unw = read_geotiff(dir.file("unw.tif"));
  expect_georeferenced(unw, "unw.tif");
  std::vector<float> got(unw.values.begin(), unw.values.end()), expected = truth;
  for (size_t i = 200; i < 260; ++i) got[i] = expected[i] = NAN;
  EXPECT_GE(test_support::fraction_congruent(got, expected), 0.999);
  EXPECT_TRUE(dir.leftover_temporaries().empty());
}

// A folder of a product often holds a raw raster and its ENVI header,
// ifg.bin and ifg.hdr, and a user saves the same map beside them as
// ifg.npy. The raw file is read through GDAL by its header; the .npy says
// its own shape, loaded and mapped alike: read through GDAL by the header
// beside it, its own header came out as the first pixels, and the whole
// map 16 complex pixels late.
TEST(GeoTiff, ANpyBesideAnEnviHeaderIsReadAsTheNpySays) {
  scratch_dir dir;
  const int rows = 40, cols = 50;
  float_image map;
  map.rows = rows, map.cols = cols;
  map.data = synthetic_surface(rows, cols, 10.0);
  // Brings each value to within half a turn of zero, as a wrapped phase map holds it.
  for (float& v : map.data) v = std::remainder(v, 2.0f * static_cast<float>(M_PI));
  ASSERT_TRUE(save_npy(dir.file("ifg.npy"), map).ok());
  {
    // The inner scope closes both streams, so their contents are on disk before anything loads
    // them.
    std::ofstream raw(dir.file("ifg.bin"), std::ios::binary);
    // 4 is the size of a float in bytes, giving 40 * 50 * 4 = 8000 bytes. The "data type = 4" in
    // the header is a separate thing, ENVI's code for 32-bit floating point.
    raw.write(reinterpret_cast<const char*>(map.data.data()), static_cast<std::streamsize>(map.data.size() * 4));
    std::ofstream hdr(dir.file("ifg.hdr"));
    hdr << "ENVI\nsamples = " << cols << "\nlines = " << rows
        << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\ninterleave = bsq\n"
           "byte order = 0\n";
  }
  // Both names share the stem of ifg.hdr, so the header sits beside each, but only the .bin needs
  // it.
  for (const char* name : {"ifg.npy", "ifg.bin"}) {
    float_image loaded;
    const engine_status status = load_phase_map(dir.file(name), 0, 0, raw_order::row_major, &loaded);
    ASSERT_TRUE(status.ok()) << name << ": " << status.message;
    ASSERT_EQ(loaded.rows, rows) << name;
    ASSERT_EQ(loaded.cols, cols) << name;
    // Exact equality works here since the map has no NaN, and loading must not alter a single
    // value.
    EXPECT_EQ(loaded.data, map.data) << name;
  }
  mapped_phase_map mapped;
  bool is_mapped = false;
  ASSERT_TRUE(map_phase_map(dir.file("ifg.npy"), 0, 0, 0, &mapped, &is_mapped, dir.file("out.npy")).ok());
  ASSERT_TRUE(is_mapped);
  EXPECT_EQ(std::memcmp(mapped.floats(), map.data.data(), map.data.size() * sizeof(float)), 0);
}

#else

// Keeps the suite visible as skipped in a build without GDAL, instead of vanishing from the
// results.
TEST(GeoTiff, NeedsGdal) { GTEST_SKIP() << "built without GDAL: georeferenced rasters are refused"; }

#endif

}  // namespace
