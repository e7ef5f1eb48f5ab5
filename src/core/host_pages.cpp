/*
 * Allocates and frees aligned blocks; the two calls must be paired, since Windows' aligned blocks
 * cannot go to plain free.
 */
#include "core/host_pages.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifdef _WIN32
#include <malloc.h>
#endif

void* allocate_host_pages(size_t bytes) {
  const size_t alignment = host_block_alignment(bytes);
  const size_t rounded = host_block_size(bytes);
  if (rounded == 0) return nullptr;
#ifdef _WIN32
  void* block = _aligned_malloc(rounded, alignment);
#else
  // aligned_alloc expects a size that is a multiple of the alignment, which the rounding ensures:
  // 1.5 MiB becomes 2 MiB.
  void* block = std::aligned_alloc(alignment, rounded);
#endif
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (block && alignment == kHugePage) madvise(block, rounded, MADV_HUGEPAGE);  // advice only; failure is harmless
#endif
  return block;
}

void free_host_pages(void* block) {
#ifdef _WIN32
  _aligned_free(block);
#else
  std::free(block);
#endif
}
