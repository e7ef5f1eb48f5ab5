#pragma once
// libtiff and libpng, opened when a TIFF file or a PNG preview first needs
// them, not when the program starts: linked in, with the libraries they
// bring (jpeg, webp, zstd, lzma and more), every run of unwrap would load
// them before main, .npy files or not. Where the build cannot name
// their shared libraries (see src/CMakeLists.txt), they are linked as usual
// and the tables below hold the linked functions.
#include <png.h>
#include <tiffio.h>

#include <string>

// The calls of libtiff that the TIFF format makes, and of libpng that the
// preview makes, each listed once: a table has a member of each name, and
// image_libraries.cpp looks each name up. png_set_longjmp_fn stands in for
// the png_jmpbuf macro, which calls it.
#define PHASE_TIFF_CALLS(CALL)                                                                                  \
  CALL(TIFFOpen) CALL(TIFFClose) CALL(TIFFGetField) CALL(TIFFGetFieldDefaulted) CALL(TIFFSetField)             \
  CALL(TIFFIsTiled) CALL(TIFFReadScanline) CALL(TIFFReadTile) CALL(TIFFWriteScanline) CALL(TIFFWriteDirectory) \
  CALL(TIFFNumberOfDirectories) CALL(TIFFSetDirectory) CALL(TIFFDefaultStripSize) CALL(TIFFSetErrorHandler)    \
  CALL(TIFFSetWarningHandler) CALL(TIFFFdOpen) CALL(TIFFReadDirectory) CALL(TIFFNumberOfStrips)  \
  CALL(TIFFNumberOfTiles) CALL(TIFFWriteTile)
#define PHASE_PNG_CALLS(CALL)                                                                           \
  CALL(png_create_write_struct) CALL(png_create_info_struct) CALL(png_destroy_write_struct)             \
  CALL(png_set_longjmp_fn) CALL(png_init_io) CALL(png_set_IHDR) CALL(png_write_info) CALL(png_write_row) \
  CALL(png_write_end)

// GDAL's calls, for georeferenced rasters, where the build has GDAL.
#ifdef PHASE_HAVE_GDAL
#include <cpl_error.h>
#include <gdal.h>
#define PHASE_GDAL_CALLS(CALL)                                                                                   \
  CALL(GDALAllRegister) CALL(GDALOpen) CALL(GDALClose) CALL(GDALGetRasterXSize) CALL(GDALGetRasterYSize)       \
  CALL(GDALGetRasterCount) CALL(GDALGetRasterBand) CALL(GDALGetRasterDataType) CALL(GDALRasterIO)              \
  CALL(GDALGetRasterNoDataValue) CALL(GDALGetGeoTransform) CALL(GDALGetProjectionRef) CALL(GDALGetDescription) \
  CALL(GDALGetDriverByName) CALL(GDALCreate) CALL(GDALSetGeoTransform) CALL(GDALSetProjection)                 \
  CALL(GDALSetRasterNoDataValue) CALL(GDALSetDescription) CALL(CPLGetLastErrorMsg) CALL(CPLErrorReset)         \
  CALL(CPLPushErrorHandler) CALL(CPLQuietErrorHandler)
#endif

// A member under the call's own name, of its own type.
#define PHASE_CALL_MEMBER(name) decltype(&::name) name;
struct tiff_calls {
  PHASE_TIFF_CALLS(PHASE_CALL_MEMBER)
};
struct png_calls {
  PHASE_PNG_CALLS(PHASE_CALL_MEMBER)
};
#ifdef PHASE_HAVE_GDAL
struct gdal_calls {
  PHASE_GDAL_CALLS(PHASE_CALL_MEMBER)
};
#endif
#undef PHASE_CALL_MEMBER

// The library's calls, opened on the first call of the process; null, with
// *error saying why, where it cannot be opened or lacks a call. Safe to call
// from several threads.
const tiff_calls* tiff_library(std::string* error);
const png_calls* png_library(std::string* error);
#ifdef PHASE_HAVE_GDAL
// GDAL, its drivers registered and its messages kept off stderr.
const gdal_calls* gdal_library(std::string* error);
#endif
