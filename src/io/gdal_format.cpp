/*
 * Reads one band of a raster through GDAL into float32 and writes maps and labels as GeoTIFFs,
 * with the georeferencing carried in a georeference. All GDAL calls go through the table from
 * gdal_library, which is fetched when a raster is first read or written. Loading turns nodata
 * pixels into NaN and writing a map turns NaN back into nodata. Without PHASE_HAVE_GDAL the same
 * entry points return failures, while needs_gdal works in both builds because it looks only at
 * file names and TIFF bytes.
 */
#include "io/gdal_format.h"

#include "core/side_by_side.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "core/phase_math.h"
#include "io/image_libraries.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "io/phase_formats.h"

namespace {

// GeoTIFF's tags: ModelPixelScale, ModelTiepoint, ModelTransformation,
// GeoKeyDirectory.
bool is_geotiff_tag(uint16_t tag) { return tag == 33550 || tag == 33922 || tag == 34264 || tag == 34735; }

// Whether the first page of a TIFF file carries a GeoTIFF tag, read from
// its header and first directory (classic or BigTIFF, either byte order).
bool tiff_has_geotags(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[16] = {};
  if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
  const bool little = head[0] == 'I' && head[1] == 'I';
  if (!little && !(head[0] == 'M' && head[1] == 'M')) return false;
  // Assembles an unsigned number from the file's byte order, whatever the host's own. The bytes 2A
  // 00 in an "II" file and 00 2A in an "MM" file both give 42.
  const auto number = [&](const unsigned char* b, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k) v |= static_cast<uint64_t>(b[little ? k : bytes - 1 - k]) << (8 * k);
    return v;
  };
  const uint64_t version = number(head + 2, 2);
  // Version 43 is BigTIFF: its directory offset is 8 bytes at byte 8, its entry count 8 bytes and
  // each entry 20 bytes, against 4, 2 and 12 in classic TIFF.
  const bool big = version == 43;
  if (version != 42 && !big) return false;
  uint64_t ifd = number(head + 4, 4);
  if (big) {
    if (!in.read(reinterpret_cast<char*>(head + 8), 8)) return false;
    ifd = number(head + 8, 8);
  }
  in.seekg(static_cast<std::streamoff>(ifd));
  unsigned char count_bytes[8] = {};
  if (!in.read(reinterpret_cast<char*>(count_bytes), big ? 8 : 2)) return false;
  const uint64_t entries = number(count_bytes, big ? 8 : 2);
  const int entry_size = big ? 20 : 12;
  unsigned char entry[20] = {};
  // The cap bounds the work when a damaged file claims a huge entry count; a tag after the first
  // 4096 entries is not seen.
  for (uint64_t k = 0; k < entries && k < 4096; ++k) {
    if (!in.read(reinterpret_cast<char*>(entry), entry_size)) return false;
    if (is_geotiff_tag(static_cast<uint16_t>(number(entry, 2)))) return true;
  }
  return false;
}

bool exists(const std::string& path) {
  // The error_code overload does not throw: a path that cannot be examined counts as not there.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

#ifdef PHASE_HAVE_GDAL

namespace {

// Gives ": text" to append to a message, or nothing when GDAL has no message. Call it right after
// the failing call, before another GDAL call can replace the text.
std::string gdal_reason(const gdal_calls& g) {
  const char* text = g.CPLGetLastErrorMsg();
  return text && *text ? std::string(": ") + text : std::string();
}

// Closes the dataset on every way out of load_gdal, including the early returns of PHASE_TRY. A
// null dataset is allowed, so it can be set up before the result of GDALOpen is checked.
struct dataset_closer {
  const gdal_calls& g;
  GDALDatasetH dataset;
  ~dataset_closer() {
    if (dataset) g.GDALClose(dataset);
  }
};

// The largest value of an integer band, by which integer weights are
// scaled; 0 for floats.
double integer_max_of(GDALDataType type) {
  switch (type) {
    case GDT_Byte: return 255.0;
    case GDT_UInt16: return 65535.0;
    case GDT_Int16: return 32767.0;
    case GDT_UInt32: return 4294967295.0;
    case GDT_Int32: return 2147483647.0;
    default: return 0.0;
  }
}

bool is_complex_type(GDALDataType type) {
  return type == GDT_CInt16 || type == GDT_CInt32 || type == GDT_CFloat32 || type == GDT_CFloat64;
}

// Returns null with *status set when GDAL cannot be had. The caller picks the kind, so that the
// same cause is "unsupported" when reading and "not written" when writing.
const gdal_calls* open_gdal(const std::string& path, failure_kind kind, engine_status* status) {
  std::string error;
  const gdal_calls* g = gdal_library(&error);
  if (!g) *status = PHASE_FAILURE(kind, path + ": georeferenced rasters need GDAL, and " + error);
  return g;
}

// Writes rows x cols x frames of `type` from frame(f), band 1 of a page each
// (GDAL's GTiff writes one page; a stack is written as bands), with geo.
template <class Frame>
engine_status write_geotiff(output_file& out, int rows, int cols, int frames, GDALDataType type,
                            const georeference& geo, bool with_nodata, const Frame& frame) {
  PHASE_TRY(out.status());
  engine_status failed;
  const gdal_calls* g = open_gdal(out.path(), failure_kind::not_written, &failed);
  if (!g) return failed;
  // Clears any message left by earlier work, which gdal_reason would otherwise give as the cause
  // of a failure here.
  g->CPLErrorReset();
  GDALDriverH driver = g->GDALGetDriverByName("GTiff");
  if (!driver) return PHASE_FAILURE(failure_kind::not_written, out.path() + ": GDAL has no GTiff driver");
  // GDAL writes the temporary file by its name, which this run created.
  GDALDatasetH dataset = g->GDALCreate(driver, out.temp_path().c_str(), cols, rows, frames, type, nullptr);
  if (!dataset) return PHASE_FAILURE(failure_kind::not_written, out.path() + ": cannot be written" + gdal_reason(*g));
  bool written = true;
  if (geo.has_transform) written = g->GDALSetGeoTransform(dataset, const_cast<double*>(geo.transform)) == CE_None;
  if (written && !geo.projection.empty()) written = g->GDALSetProjection(dataset, geo.projection.c_str()) == CE_None;
  // GDAL counts bands from 1, frames count from 0. The loop stops at the first failed write, and a
  // failed geotransform or projection skips it altogether.
  for (int f = 0; f < frames && written; ++f) {
    GDALRasterBandH band = g->GDALGetRasterBand(dataset, f + 1);
    if (with_nodata && geo.has_nodata) g->GDALSetRasterNoDataValue(band, geo.nodata);
    if (!geo.description.empty()) g->GDALSetDescription(band, geo.description.c_str());
    written = g->GDALRasterIO(band, GF_Write, 0, 0, cols, rows, const_cast<void*>(static_cast<const void*>(frame(f))),
                              cols, rows, type, 0, 0) == CE_None;
  }
  // Taken before GDALClose, which may itself change the last message. The dataset is closed on
  // failure too, and before out.finish(), because GDAL can hold written blocks back until the
  // close.
  const std::string reason = gdal_reason(*g);
  g->GDALClose(dataset);
  if (!written) return PHASE_FAILURE(failure_kind::not_written, out.path() + ": write failed" + reason);
  return out.finish();
}

}  // namespace

engine_status load_gdal(const std::string& path, int band_number, float_image* image, const image_destination* to) {
  {
    input_file probe(path);  // the same messages as every format for a missing file or a folder
    PHASE_TRY(probe.status());
  }
  engine_status failed;
  const gdal_calls* g = open_gdal(path, failure_kind::unsupported, &failed);
  if (!g) return failed;
  g->CPLErrorReset();
  GDALDatasetH dataset = g->GDALOpen(path.c_str(), GA_ReadOnly);
  const dataset_closer close{*g, dataset};
  if (!dataset) return PHASE_FAILURE(failure_kind::bad_input, path + ": cannot be read by GDAL" + gdal_reason(*g));
  const int bands = g->GDALGetRasterCount(dataset);
  if (band_number < 1 || band_number > bands)
    return PHASE_FAILURE(failure_kind::bad_input, path + ": has " + std::to_string(bands) + " band(s); band " +
                                                      std::to_string(band_number) + " is not one of them");
  GDALRasterBandH band = g->GDALGetRasterBand(dataset, band_number);
  const int cols = g->GDALGetRasterXSize(dataset), rows = g->GDALGetRasterYSize(dataset);
  float* values = nullptr;
  // From here on the pixels go through values, never image->data, which stays empty when there is
  // a destination.
  PHASE_TRY(make_room(path, rows, cols, 1, image, to, &values));
  image->stack = false;
  const GDALDataType type = g->GDALGetRasterDataType(band);
  image->complex_phase = is_complex_type(type);
  image->integer_max = integer_max_of(type);
  georeference& geo = image->geo;
  // Reset first, so that nothing from an earlier load into the same image survives.
  geo = georeference();
  geo.georeferenced = true;
  geo.has_transform = g->GDALGetGeoTransform(dataset, geo.transform) == CE_None;
  const char* projection = g->GDALGetProjectionRef(dataset);
  geo.projection = projection ? projection : "";
  int has_nodata = 0;
  geo.nodata = g->GDALGetRasterNoDataValue(band, &has_nodata);
  geo.has_nodata = has_nodata != 0;
  const char* description = g->GDALGetDescription(band);
  geo.description = description ? description : "";

  // In double (complex: pairs), so that no value is rounded before its
  // phase is taken: a row at a time, or, with threads to convert them,
  // rows of about a million values at a time, converted side by side.
  const int parts = image->complex_phase ? 2 : 1;
  const int threads = conversion_threads(to);
  // With threads, a batch holds about 2^20 pixels: 1000 columns give 1048 rows, or all rows if
  // there are fewer. Rows wider than 2^20 pixels would give 0, which is raised to 1.
  const int batch = threads > 1 ? std::max(1, std::min(rows, (1 << 20) / std::max(cols, 1))) : 1;
  std::vector<double> read(static_cast<size_t>(cols) * parts * batch);
  for (int r0 = 0; r0 < rows; r0 += batch) {
    const int n = std::min(batch, rows - r0);
    if (g->GDALRasterIO(band, GF_Read, 0, r0, cols, n, read.data(), cols, n,
                        image->complex_phase ? GDT_CFloat64 : GDT_Float64, 0, 0) != CE_None)
      return PHASE_FAILURE(failure_kind::bad_input,
                           path + (n == 1 ? ": row " + std::to_string(r0)
                                          : ": rows " + std::to_string(r0) + " to " + std::to_string(r0 + n - 1)) +
                               " cannot be read" + gdal_reason(*g));
    const auto convert_row = [&](int k) {
      // k counts rows within the batch, r0 + k rows within the image; complex rows take two
      // doubles per pixel in the read buffer but one float in values. Each call writes only its
      // own row, so rows can be converted at the same time.
      const double* row = read.data() + static_cast<size_t>(k) * cols * parts;
      float* dst = values + static_cast<size_t>(r0 + k) * cols;
      for (int c = 0; c < cols; ++c) {
        if (image->complex_phase) {
          const double re = row[2 * c], im = row[2 * c + 1];
          // A complex pixel is nodata only if its real part equals the value and its imaginary
          // part is 0; a pixel that merely shares the real part is kept.
          const bool missing = geo.has_nodata && re == geo.nodata && im == 0.0;
          dst[c] = missing ? NAN : phase_of_complex(re, im);
        } else {
          const double v = row[c];
          // Compared in double, before narrowing, so that a nodata value float32 cannot hold
          // exactly still matches. If nodata is itself NaN the comparison is false, but such
          // pixels are NaN already.
          dst[c] = geo.has_nodata && v == geo.nodata ? NAN : static_cast<float>(v);
        }
      }
    };
    const int sides = parts_side_by_side(threads, n > 1, threads, n);
    run_parts_side_by_side(threads, sides, [&](int part) {
      // Neighbouring parts share their bound, so each row is converted exactly once even when n
      // does not divide evenly: 10 rows in 4 parts give 0-1, 2-4, 5-6 and 7-9.
      for (int k = n * part / sides; k < n * (part + 1) / sides; ++k) convert_row(k);
    });
    piece_done(to, static_cast<size_t>(n) * cols);
  }
  return {};
}

engine_status write_gdal_tiff(output_file& out, const float_image& image, const georeference& geo,
                              const float* values) {
  const float* const base = values ? values : image.data.data();
  const auto frame_of = [&](int f) { return base + static_cast<size_t>(f) * image.frame_size(); };
  // Invalid pixels are written as the nodata value, where there is one.
  std::vector<float> frame_copy;
  // The pointer may lead into frame_copy, which the next call overwrites; write_geotiff writes
  // each frame before it asks for another. The copy leaves the caller's values unchanged, and is
  // skipped when there is no nodata value or it is NaN, as NaN pixels can then be written as they
  // are.
  const auto frame = [&](int f) -> const float* {
    if (!geo.has_nodata || std::isnan(geo.nodata)) return frame_of(f);
    frame_copy.assign(frame_of(f), frame_of(f) + image.frame_size());
    for (float& v : frame_copy)
      if (std::isnan(v)) v = static_cast<float>(geo.nodata);
    return frame_copy.data();
  };
  return write_geotiff(out, image.rows, image.cols, image.frames, GDT_Float32, geo, true, frame);
}

engine_status write_gdal_tiff_labels(output_file& out, const label_image& labels, const georeference& geo) {
  // The map's nodata value is not set on label bands, even where geo has one.
  return write_geotiff(out, labels.rows, labels.cols, labels.frames, GDT_UInt32, geo, false,
                       [&](int f) { return labels.frame(f); });
}

#else

engine_status load_gdal(const std::string& path, int, float_image*, const image_destination*) {
  {
    // Checked first, so that a missing file is reported as such and not as a lack of GDAL.
    input_file probe(path);
    PHASE_TRY(probe.status());
  }
  return PHASE_FAILURE(failure_kind::unsupported, path + ": georeferenced rasters need GDAL, which this build lacks");
}

engine_status write_gdal_tiff(output_file& out, const float_image&, const georeference&, const float*) {
  return PHASE_FAILURE(failure_kind::not_written, out.path() + ": georeferenced rasters need GDAL, which this build lacks");
}

engine_status write_gdal_tiff_labels(output_file& out, const label_image&, const georeference&) {
  return PHASE_FAILURE(failure_kind::not_written, out.path() + ": georeferenced rasters need GDAL, which this build lacks");
}

#endif

bool needs_gdal(const std::string& path) {
  const std::string ext = file_extension(path);
  if (ext == ".vrt") return true;
  const std::filesystem::path p(path);
  std::filesystem::path hdr = p;
  hdr.replace_extension(".hdr");
  // For dir/a.bin this looks for dir/a.bin.hdr, dir/a.hdr and dir/a.bin.xml. The TIFF itself is
  // opened only when none of them exists.
  if (exists(path + ".hdr") || exists(hdr.string()) || exists(path + ".xml")) return true;
  return (ext == ".tif" || ext == ".tiff") && tiff_has_geotags(path);
}
