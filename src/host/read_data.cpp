#include "host/read_data.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/file_size.h"

float* read_data(const char* path, int64_t* elements_read) {
  if (elements_read) *elements_read = 0;
  printf("==================== \n read_data: \n");

  FILE* file = fopen(path, "rb");
  if (!file) {
    fflush(stdout);  // keep the two streams in order when both are captured
    perror("\tError reading inputfile ");
    return nullptr;
  }
  printf("\tInputfile '%s' opened. \n", path);

  const int64_t size = file_size(file);
  printf("\tFilesize is %lld bytes. \n", static_cast<long long>(size));

  // The element count and the messages are 32-bit: a size that cannot be
  // taken, or one of 2 GiB and more, is refused like a failed allocation.
  void* buffer = nullptr;
  if (size < 0) {
    errno = ENOMEM;
  } else if (size > INT_MAX) {
    errno = EFBIG;
  } else {
    // Never ask for zero bytes: malloc(0) may return NULL on some platforms.
    buffer = malloc(size > 0 ? static_cast<size_t>(size) : 1);
  }
  if (!buffer) {
    fflush(stdout);
    perror("\tProblem allocating memory.");
    printf("\n File will not be read. \n \n");
    fclose(file);
    return nullptr;
  }
  const int bytes = static_cast<int>(size);
  printf("\t%i bytes of memory succesfully allocated at %p \n", bytes, buffer);

  const int wanted = bytes / 4;
  const size_t got = fread(buffer, 4, static_cast<size_t>(wanted), file);
  printf("\t%i elements out of %i read. \n \n", static_cast<int>(got), wanted);
  fclose(file);

  if (elements_read) *elements_read = static_cast<int64_t>(got);
  return static_cast<float*>(buffer);
}
