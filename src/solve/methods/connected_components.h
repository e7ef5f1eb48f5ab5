#pragma once
// Connected components of an unwrapped map: the regions of pixels that can
// be trusted, each unwrapped consistently up to a constant of its own, as
// InSAR time-series pipelines read them to decide which pixels to use.
#include <cstddef>
#include <cstdint>

// A region smaller than this fraction of the map's pixels is labelled 0.
const double kSmallestComponentFraction = 0.001;
// Pixels of lower coherence than this are labelled 0, where a coherence map
// is given: at five looks their phase's standard deviation is about 0.7 rad.
const float kLeastComponentCoherence = 0.3f;

// labels[i] (rows x cols, row-major): 0 where pixel i is invalid (valid
// null: all valid), its coherence (null: none) is below least_coherence, or
// its region is small; else the region's label. A region is a set of such
// pixels joined through their 4-neighbours; one holding fewer than
// smallest_fraction of the map's pixels is small. Regions are numbered from
// 1 by size, largest first, ties by their first pixel in row order. Returns
// the number of labels given.
uint32_t label_components(const unsigned char* valid, const float* coherence, int rows, int cols,
                          double smallest_fraction, float least_coherence, uint32_t* labels);
