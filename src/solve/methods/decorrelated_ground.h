#pragma once
// Decorrelated ground set aside. Where a coherence map says which pixels
// hold no phase worth the name (coherence below the components' threshold),
// and those pixels leave the coherent land in one region of its own (a lake
// inside it, say), the land is unwrapped without them, and they are filled
// from it afterwards: the flow then routes no residue through ground where
// the phase is noise, which held hundreds of thousands of residues in a
// lake and took seconds. Where they part the land in several regions (a
// river across it), nothing is set aside: the flow over the whole map keeps
// the regions' turns consistent across the river.
#include <cstddef>
#include <cstdint>
#include <vector>

// Whether to set the decorrelated ground aside: true where the coherent
// valid pixels make exactly one region (`regions`, as label_components
// counts them over the n pixels) and some valid pixel (valid null: all) has
// a coherence below least_coherence; then *land marks the coherent valid
// pixels.
bool set_aside_decorrelated(const unsigned char* valid, const float* coherence, size_t n, float least_coherence,
                            uint32_t regions, std::vector<unsigned char>* land);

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
