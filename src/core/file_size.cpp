/*
 * Measures by seeking to the end and reading the position there, so the stream must be seekable.
 */
#include "core/file_size.h"

int64_t file_size(FILE* file) {
#ifdef _WIN32
  if (_fseeki64(file, 0, SEEK_END) != 0) return -1;
  const int64_t size = _ftelli64(file);
#else
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  const int64_t size = ftello(file);
#endif
  rewind(file);
  return size < 0 ? -1 : size;
}
