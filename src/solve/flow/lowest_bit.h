#pragma once
// The place of the lowest set bit of a non-zero word, by the processor's
// bit scan.
#include <cstdint>

#ifdef _MSC_VER
#include <intrin.h>
#endif

inline int lowest_bit(uint64_t bits) {
#ifdef _MSC_VER
  unsigned long place;
  _BitScanForward64(&place, bits);
  return static_cast<int>(place);
#else
  return __builtin_ctzll(bits);
#endif
}
