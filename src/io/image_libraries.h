#pragma once
// libtiff and libpng, opened when a TIFF file or a PNG preview first needs
// them, not when the program starts: linked in, with the libraries they
// bring (jpeg, webp, zstd, lzma and more), they cost every run of unwrap
// about 2 ms before main, .npy files or not. Where the build cannot name
// their shared libraries (see src/CMakeLists.txt), they are linked as usual
// and the tables below hold the linked functions.
#include <png.h>
#include <tiffio.h>

#include <string>

// The calls of libtiff that the TIFF format makes, under their own names.
struct tiff_calls {
  decltype(&::TIFFOpen) TIFFOpen;
  decltype(&::TIFFClose) TIFFClose;
  decltype(&::TIFFGetField) TIFFGetField;
  decltype(&::TIFFGetFieldDefaulted) TIFFGetFieldDefaulted;
  decltype(&::TIFFSetField) TIFFSetField;
  decltype(&::TIFFIsTiled) TIFFIsTiled;
  decltype(&::TIFFReadScanline) TIFFReadScanline;
  decltype(&::TIFFReadTile) TIFFReadTile;
  decltype(&::TIFFWriteScanline) TIFFWriteScanline;
  decltype(&::TIFFWriteDirectory) TIFFWriteDirectory;
  decltype(&::TIFFNumberOfDirectories) TIFFNumberOfDirectories;
  decltype(&::TIFFSetDirectory) TIFFSetDirectory;
  decltype(&::TIFFDefaultStripSize) TIFFDefaultStripSize;
  decltype(&::TIFFSetErrorHandler) TIFFSetErrorHandler;
  decltype(&::TIFFSetWarningHandler) TIFFSetWarningHandler;
};

// The calls of libpng that the preview makes. png_set_longjmp_fn stands in
// for the png_jmpbuf macro, which calls it.
struct png_calls {
  decltype(&::png_create_write_struct) png_create_write_struct;
  decltype(&::png_create_info_struct) png_create_info_struct;
  decltype(&::png_destroy_write_struct) png_destroy_write_struct;
  decltype(&::png_set_longjmp_fn) png_set_longjmp_fn;
  decltype(&::png_init_io) png_init_io;
  decltype(&::png_set_IHDR) png_set_IHDR;
  decltype(&::png_write_info) png_write_info;
  decltype(&::png_write_row) png_write_row;
  decltype(&::png_write_end) png_write_end;
};

// The library's calls, opened on the first call of the process; null, with
// *error saying why, where it cannot be opened or lacks a call. Safe to call
// from several threads.
const tiff_calls* tiff_library(std::string* error);
const png_calls* png_library(std::string* error);
