#pragma once
// Rasters through GDAL: GeoTIFFs (cloud-optimised ones too), ENVI files
// with their .hdr, ISCE files with their .xml, VRTs and every other format
// GDAL reads. The map is one band, as float32 (complex bands as their
// phase); the CRS, the geotransform, the nodata value and the band's
// description come with it, and the outputs are written with them.
#include <string>

#include "core/float_image.h"
#include "core/status.h"
#include "io/image_destination.h"

class output_file;

// Whether a path needs GDAL to be read as its maker meant: a .vrt, a file
// with an ENVI .hdr or an ISCE .xml beside it, or a TIFF that carries
// georeferencing (its GeoTIFF tags).
bool needs_gdal(const std::string& path);

// Band `band` (from 1) of the raster at path. Pixels of the band's nodata
// value, and complex ones of amplitude 0, are NaN (invalid).
// With a destination, the values go there, a row at a time.
engine_status load_gdal(const std::string& path, int band, float_image* image, const image_destination* to = nullptr);

// The map, or labels, as a GeoTIFF with geo's georeferencing, into out's
// temporary file, finished; the caller places it. Invalid (NaN) pixels of a
// map are written as geo's nodata value where it has one.
// values (null: the image's own) are the frames to write, in the image's shape.
engine_status write_gdal_tiff(output_file& out, const float_image& image, const georeference& geo,
                              const float* values = nullptr);
engine_status write_gdal_tiff_labels(output_file& out, const label_image& labels, const georeference& geo);
