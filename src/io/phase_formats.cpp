/*
 * Routes each map to the reader or writer of one format, with the path's extension as the key. On
 * reads, read_through_gdal may still hand a TIFF or raw path over to GDAL. Loading puts the values
 * in the image's own storage, while mapping fills a header and leaves the values in a file
 * mapping, either of the file itself or of a scratch file. A shape from --shape is compared once
 * the file's own is known, except for plain raw files, which can't be read without it. Writers
 * fill and finish an output_file, and save_phase_map leaves the rest to save_through.
 */
#include "io/phase_formats.h"

#include "io/standard_streams.h"

#include <algorithm>
#include <cctype>

#include "io/gdal_format.h"
#include "io/npy_format.h"
#include "io/output_file.h"
#include "io/png_preview.h"
#include "io/raw_format.h"
#include "io/tiff_format.h"

std::string file_extension(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/data.v2/map" has its dot at 5 and its slash
  // at 8, so it has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

phase_format format_for_path(const std::string& path) {
  // Tested first, since "-" has no dot and would come out as unknown.
  if (is_standard_stream(path)) return phase_format::npy;
  const std::string ext = file_extension(path);
  if (ext == ".npy") return phase_format::npy;
  if (ext == ".tif" || ext == ".tiff") return phase_format::tiff;
  if (ext == ".bin" || ext == ".raw") return phase_format::raw;
  if (ext == ".vrt") return phase_format::gdal;
  if (ext == ".png") return phase_format::png;
  return phase_format::unknown;
}

bool is_phase_format(phase_format f) {
  // png is left out, so a preview path fails check_phase_format just as an unknown extension does.
  return f == phase_format::npy || f == phase_format::tiff || f == phase_format::raw || f == phase_format::gdal;
}

engine_status check_phase_format(const std::string& path) {
  if (is_phase_format(format_for_path(path))) return {};
  return PHASE_FAILURE(failure_kind::bad_input,
                       path + ": unknown extension; use .npy, .tif, .tiff, .bin, .raw or (to read) .vrt");
}

engine_status check_output_format(const std::string& path) {
  // A .vrt passes this check, being readable, and so needs the second one.
  PHASE_TRY(check_phase_format(path));
  if (format_for_path(path) == phase_format::gdal)
    return PHASE_FAILURE(failure_kind::bad_input, path + ": a .vrt is read, not written; write a .tif, .npy or .bin");
  return {};
}

namespace {

// A shape given by --shape (rows 0: none) must be the file's.
engine_status check_given_shape(const std::string& path, int rows, int cols, int file_rows, int file_cols) {
  // Both sides must match, not just the pixel count: a 100x200 file fails a given 200x100.
  if (rows > 0 && (file_rows != rows || file_cols != cols))
    return PHASE_FAILURE(failure_kind::bad_input, path + ": the map is " + std::to_string(file_rows) + "x" +
                                                      std::to_string(file_cols) + ", not the " + std::to_string(rows) +
                                                      "x" + std::to_string(cols) + " given by --shape");
  return {};
}

// Whether path is read through GDAL: georeferenced rasters (a .vrt among
// them), and a band of any raster. A .npy says its own shape and type and
// has no bands: an ENVI .hdr beside it (one of a raw file of the same
// name) would have GDAL read its header as pixels.
bool read_through_gdal(const std::string& path, phase_format format, int band) {
  if (format == phase_format::npy) return false;
  // needs_gdal is asked only when neither the extension nor a band has settled the matter.
  return format == phase_format::gdal || (is_phase_format(format) && (band > 0 || needs_gdal(path)));
}

}  // namespace

engine_status load_phase_map(const std::string& path, int rows, int cols, raw_order order, float_image* image,
                             int band) {
  const phase_format format = format_for_path(path);
  if (band > 0 && format == phase_format::npy)
    return PHASE_FAILURE(failure_kind::bad_input,
                         path + ": a .npy holds no bands; --band picks a band of a raster that GDAL reads");
  // Switches on the effective format: a .tif with band 2 takes the gdal case, and band 0 there
  // means band 1.
  switch (read_through_gdal(path, format, band) ? phase_format::gdal : format) {
    case phase_format::gdal:
      PHASE_TRY(load_gdal(path, band > 0 ? band : 1, image));
      break;
    case phase_format::raw:
      if (rows <= 0 || cols <= 0)
        return PHASE_FAILURE(failure_kind::bad_input,
                             path + ": a headerless " + file_extension(path) + " file needs --shape ROWSxCOLS");
      // Returns at once, since load_raw holds the file's size against the shape itself.
      return load_raw(path, rows, cols, order, image);
    case phase_format::npy:
      PHASE_TRY(load_npy(path, image));
      break;
    case phase_format::tiff:
      PHASE_TRY(load_tiff(path, image));
      break;
    default:
      // Only png and unknown get here, and check_phase_format fails for both, so no unfilled image
      // is returned with a good status.
      return check_phase_format(path);
  }
  // The shape is compared after the read, so on a mismatch the image already holds the file's
  // values.
  return check_given_shape(path, rows, cols, image->rows, image->cols);
}

engine_status map_phase_map(const std::string& path, int rows, int cols, int band, mapped_phase_map* map,
                            bool* mapped, const std::string& scratch_beside, int threads) {
  *mapped = false;
  const phase_format format = format_for_path(path);
  // Standard input, and a band asked of a .npy (which load_phase_map refuses), are read as ever.
  if (is_standard_stream(path) || !file_mapping::supported() || (format == phase_format::npy && band > 0)) return {};
  // As load_phase_map reads them: a headerless file through GDAL only where a header lies beside it.
  const bool through_gdal = read_through_gdal(path, format, band);
  // Unsupported extensions also leave here with a good status; load_phase_map then reports them.
  if (format != phase_format::npy && format != phase_format::tiff && !through_gdal) return {};
  if (format == phase_format::npy) {
    // A .npy that can't be used in place leaves *mapped false and goes on to the conversion below.
    PHASE_TRY(map_npy_in_place(path, &map->header, &map->data, mapped));
    if (*mapped) return check_given_shape(path, rows, cols, map->header.rows, map->header.cols);
  }
  if (scratch_beside.empty()) return {};
  // The values converted into a scratch file as they are read, its pages
  // let go every 64 MB.
  size_t unreleased = 0;
  image_destination to;
  to.threads = threads;
  // The reader calls this with the file's shape to get its destination. The scratch file is kept
  // in map because the mapping of it outlives this call.
  to.room = [&](int64_t frames, int64_t r, int64_t c, float** values) {
    map->scratch = std::make_unique<output_file>(scratch_beside);
    PHASE_TRY(map_rest_of_output(*map->scratch, sizeof(float) * static_cast<size_t>(frames) * r * c, &map->data));
    *values = static_cast<float*>(map->data.data());
    return engine_status();
  };
  to.piece_done = [&](size_t values) {
    unreleased += values;
    // 16 x 2^20 floats of 4 bytes make the 64 MB. In pieces of 10,000 values the 1,678th crosses
    // it, and the count starts again from zero.
    if (unreleased < (size_t{16} << 20)) return;
    map->data.release();
    unreleased = 0;
  };
  if (through_gdal)
    PHASE_TRY(load_gdal(path, band > 0 ? band : 1, &map->header, &to));
  else if (format == phase_format::npy)
    PHASE_TRY(load_npy(path, &map->header, &to));
  else
    PHASE_TRY(load_tiff(path, &map->header, &to));
  // Lets go of the last pages, which may not have reached the threshold.
  map->data.release();
  *mapped = true;
  // *mapped is already true if this fails, so callers must look at the status first.
  return check_given_shape(path, rows, cols, map->header.rows, map->header.cols);
}

engine_status write_phase_map(output_file& out, const float_image& image, raw_order order, const float* values) {
  switch (format_for_path(out.path())) {
    case phase_format::npy: return write_npy(out, image, values);
    case phase_format::tiff:
      return image.geo.georeferenced ? write_gdal_tiff(out, image, image.geo, values) : write_tiff(out, image, values);
    case phase_format::raw: return write_raw(out, image, order, values);
    // check_output_format fails for each format left over (gdal, png, unknown), so nothing
    // unwritten passes as written.
    default: return check_output_format(out.path());
  }
}

engine_status write_label_map(output_file& out, const label_image& labels, raw_order order,
                              const georeference& geo) {
  // Only the raw case uses order, and only the TIFF case uses geo.
  switch (format_for_path(out.path())) {
    case phase_format::npy: return write_npy_labels(out, labels);
    case phase_format::tiff:
      return geo.georeferenced ? write_gdal_tiff_labels(out, labels, geo) : write_tiff_labels(out, labels);
    case phase_format::raw: return write_raw_labels(out, labels, order);
    default: return check_output_format(out.path());
  }
}

engine_status save_phase_map(const std::string& path, const float_image& image, raw_order order) {
  return save_through(path, [&](output_file& out) { return write_phase_map(out, image, order); });
}
