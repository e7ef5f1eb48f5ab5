#pragma once
// Host memory in blocks the kernel can back with huge pages. A fresh process
// pays a page fault for every page it first touches, and a 2 MiB page costs
// far less a MB than 4 KiB pages do. Blocks from kHugeFrom up are aligned to
// 2 MiB and advised into transparent huge pages (Linux; elsewhere the advice
// is left out); smaller ones are aligned to 64 bytes. From 1 MiB, a block
// that takes a whole huge page still costs less to fault in than its small
// pages (docs/performance.md).
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

const size_t kHostAlignment = 64;
const size_t kHugePage = size_t{2} << 20;
const size_t kHugeFrom = size_t{1} << 20;

// The alignment and the size of the block allocate_host_pages gives for
// `bytes`: rounded up to its alignment (0 when that overflows).
inline size_t host_block_alignment(size_t bytes) { return bytes >= kHugeFrom ? kHugePage : kHostAlignment; }
inline size_t host_block_size(size_t bytes) {
  const size_t alignment = host_block_alignment(bytes);
  const size_t rounded = ((bytes > 0 ? bytes : 1) + alignment - 1) / alignment * alignment;
  return rounded < bytes ? 0 : rounded;
}

// host_block_size(bytes) bytes, or null when the memory is not there. The
// block is not cleared.
void* allocate_host_pages(size_t bytes);
void free_host_pages(void* block);

// For std::vector: the same blocks, std::bad_alloc when out of memory.
template <class T>
struct host_page_allocator {
  using value_type = T;
  host_page_allocator() = default;
  template <class U>
  host_page_allocator(const host_page_allocator<U>&) {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* block = allocate_host_pages(n * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { free_host_pages(block); }
  template <class U>
  bool operator==(const host_page_allocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const host_page_allocator<U>&) const { return false; }
};

template <class T>
using host_vector = std::vector<T, host_page_allocator<T>>;

// The same blocks, where resize leaves new elements of trivial types unset
// (default-initialised, not zeroed): for an array written whole before it is
// read, in parts on threads of their own, so that each thread takes the page
// faults of its own part, where zeroing took them all on the calling thread.
template <class T>
struct unset_host_page_allocator : host_page_allocator<T> {
  template <class U>
  struct rebind {
    using other = unset_host_page_allocator<U>;
  };
  unset_host_page_allocator() = default;
  template <class U>
  unset_host_page_allocator(const unset_host_page_allocator<U>&) {}
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using unset_host_vector = std::vector<T, unset_host_page_allocator<T>>;
