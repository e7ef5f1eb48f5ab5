#pragma once
// The separate regions of a map's valid pixels and a spanning-tree integral
// of the wrapped differences over each: what least squares needs to give
// each region its own constant, and to fit a long map without losing its
// precision to the size of its phase.
#include <cstddef>
#include <cstdint>
#include <vector>

// Regions are joined by the edges (x, y)-(x+1, y) and (x, y)-(x, y+1)
// between two valid pixels (valid null: all valid), whatever their weights.
struct pixel_regions {
  std::vector<int32_t> label;  // the region of each pixel, -1 where it is invalid
  int count = 0;               // regions, numbered 0 .. count-1 in row order of their first pixel
  // Where integrated: the whole turns K of each pixel that make psi + 2 pi K
  // the integral of the wrapped differences along the tree from its
  // region's first pixel (0 at invalid pixels).
  std::vector<int32_t> turns;
};

// Labels the regions and, where integrate is set, integrates psi's wrapped
// differences along a breadth-first tree of each.
void find_pixel_regions(const float* psi, const unsigned char* valid, int rows, int cols, bool integrate,
                        pixel_regions* regions);

// The right-hand side D^T W r of the least-squares fit of the residual
// gradients r = wrap(D psi) - D (psi + 2 pi K) that the tree integral leaves:
// whole turns, 0 on every tree edge and wherever the map has no residue.
// Where a map's phase spans far more than a turn, fitting r rather than
// wrap(D psi) keeps the fit's values small, and with them its rounding.
void tree_residual_divergence(const float* psi, const pixel_regions& regions, const float* wx, const float* wy,
                              int rows, int cols, float* rhs);

// Shifts each region of phi by a constant of its own: first to a mean of 0,
// then by the circular mean of wrap(psi - phi) over the region, which
// centres (phi - psi) / 2 pi on whole numbers before the snap. Where
// add_tree_integral is set, phi is the fit of the residual, and the tree
// integral psi + 2 pi K (regions integrated) is added to it first, in double.
void align_regions(const float* psi, const pixel_regions& regions, bool add_tree_integral, float* phi, size_t n);

// Removes each region's mean from v: the constants a weighted solve leaves
// undetermined, which its rounding otherwise lets drift without bound.
void remove_region_means(const pixel_regions& regions, float* v, size_t n);
