#pragma once
// How the CPU back end cuts a matrix product among its threads.
//
// A product is cut into blocks of C's columns, at most kGemmBlocks and none
// narrower than kNarrowestGemmBlock, that the threads take in turn, each
// block one single-threaded call (OpenBLAS runs so inside a parallel
// region). OpenBLAS's own threads split a product evenly and wait for the
// last: with a CPU hog on every core, one thread put aside stalls the rest,
// and twelve 480 x 640 products took 292 ms against 7.35 ms idle (15
// cores, 15 hogs). The cut follows the product's shape alone, never the
// threads, so that the result is the same on any number: OpenBLAS's kernel
// for a block of another width may sum in another order, and when the cut
// followed the threads a noisy 1024 x 1024 map unwrapped by the Laplacian
// estimate came out with 17 pixels a turn apart on 2 threads and on 15.
#include <algorithm>

const int kGemmBlocks = 64;
const int kNarrowestGemmBlock = 32;

// The blocks of a product whose C has n columns.
inline int gemm_blocks(int n) { return std::min(kGemmBlocks, std::max(n / kNarrowestGemmBlock, 1)); }

// The first column of block b of `blocks` over n columns; block b ends where
// block b + 1 begins.
inline int gemm_block_start(int n, int blocks, int b) {
  return static_cast<int>(static_cast<long long>(n) * b / blocks);
}
