#pragma once
// Decorrelated ground set aside. Where a quality (a coherence map, or the
// phase consistency estimated from the data) says which pixels hold no
// phase worth the name, and those pixels leave the coherent land in one
// region of its own (a lake inside it, say), the land is unwrapped without
// them, and they are filled from it afterwards: the flow then routes no
// residue through ground where the phase is noise, which held hundreds of
// thousands of residues in a lake and took seconds. Where they part the
// land in several regions (a river across it), nothing is set aside: the
// flow over the whole map keeps the regions' turns consistent across the
// river, and the regions are then levelled across it.
#include <cstddef>
#include <cstdint>
#include <vector>

// Which valid pixels (valid null: all) to unwrap, and which to set aside,
// given the frame's connected components (labels, `regions` of them, by
// label_components over the frame's quality). Set aside are the valid
// pixels that no region takes, in 4-connected pieces of at least
// smallest_fraction of the map's pixels (the least region size of
// label_components): the specks of low quality inside the land, and its short gaps,
// are too small to cost the flow anything, and it unwraps them better than
// a fill. Nothing is set aside where the regions are several (ground that
// parts the land must be crossed by the flow to relate their turns), nor
// where there are none, unless none_is_noise: a coherence threshold that
// no pixel passes may still leave the phase good enough to unwrap, while a
// phase that is noise all over has nothing to unwrap. Returns the number of
// pixels set aside; *land then marks the valid pixels to unwrap.
size_t set_aside_decorrelated(const unsigned char* valid, const uint32_t* labels, uint32_t regions, int rows,
                              int cols, double smallest_fraction, bool none_is_noise,
                              std::vector<unsigned char>* land);

// A quality estimated over a window blurs the shore of decorrelated ground
// by the window's half-width: the noise just inside it passes for land, and
// its residues, strung along the shore, cost the flow more than all the
// rest (4.7 s of a 4096 x 4096 lake's 5.6 s). Grows the ground set aside
// (land 0 among the valid pixels) by `margin` steps into the land, and
// sets aside too the pieces of land smaller than smallest_fraction of the
// map that leave, unless that parts the land in more large pieces than
// before or leaves none; the coherent shore set aside is filled from the
// land as right as the flow would unwrap it. Returns the pixels added.
size_t widen_set_aside(const unsigned char* valid, int rows, int cols, int margin, double smallest_fraction,
                       std::vector<unsigned char>* land);

// Fills every valid pixel outside land from the unwrapped out, breadth-first
// from the land: each takes psi plus the whole turns that bring it nearest
// its neighbour's unwrapped value plus the wrapped difference between them.
// Valid pixels that no path of valid pixels joins to the land start from
// their own wrapped value.
void fill_from_land(const float* psi, const unsigned char* valid, const std::vector<unsigned char>& land, int rows,
                    int cols, float* out);

// Regions of the coherent land that decorrelated ground parts (a river
// across the map) are each unwrapped up to a constant of their own; the
// flow's relation between them ran through noise. Each is shifted by the
// whole turns that best continue the phase across the gap: at every
// straight crossing of at most kLongestCrossing pixels along a row or a
// column from one region to another, the unwrapped values on the two banks
// and the slopes just inside them predict the difference across, and each
// crossing votes for the whole turns that reconcile it. From the largest
// region outwards, a region takes the turns most crossings to a region
// already levelled vote for, where at least kLeastCrossings do. labels:
// label_components of the frame (0 outside the land), `regions` of them.
// Returns the regions shifted.
const int kLongestCrossing = 24;
const int kLeastCrossings = 8;
int relevel_across_gaps(const uint32_t* labels, uint32_t regions, int rows, int cols, float* out);
