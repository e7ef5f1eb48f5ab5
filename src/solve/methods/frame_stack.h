#pragma once
// Unwrapping the frames of a stack: each frame's inputs are fetched by the
// caller (from a file, or from a NumPy array where it lies), checked the same
// way for every caller, and unwrapped with one plan and one set of buffers
// per worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gpu/device.h"
#include "solve/methods/unwrap_settings.h"

// A worker's own scratch space, which a frame_source may fill and point into.
struct frame_scratch {
  std::vector<float> wrapped, weights, coherence;
  std::vector<float> coherence_weights;  // the weights the engine makes from a coherence map
  std::vector<float> consistency;        // the phase consistency, where no coherence map is given
  std::vector<unsigned char> mask;
  std::vector<float> out;  // a result kept here until frame_finished takes it (a tile's)
};

// One frame's inputs, row-major rows x cols: wrapped phase, mask (nonzero
// valid; null: none) and weights in [0, 1] (null: none), and where its result
// goes.
struct frame_view {
  const float* wrapped = nullptr;
  const unsigned char* mask = nullptr;
  const float* weights = nullptr;
  const float* coherence = nullptr;  // in [0, 1]; the frame's weights are then made from it
  float* out = nullptr;
  uint32_t* labels = nullptr;  // where given, the frame's connected components (label_components)
  // A frame without a valid pixel comes out all NaN instead of failing: a
  // tile of a larger map that a mask leaves empty.
  bool may_be_empty = false;
  // The part of the frame whose invalid and decorrelated pixels its report
  // counts: a tile's core, which no other tile's report holds; rows 0: all
  // of it.
  struct window {
    int first_row = 0, rows = 0, first_col = 0, cols = 0;
  } counted;
};

// Fills view for frame f. Called from the worker that unwraps the frame, so
// it may run on several threads at once.
using frame_source = std::function<engine_status(int64_t f, frame_scratch* scratch, frame_view* view)>;

// Takes frame f's result once it is unwrapped, from the same worker, before
// the worker's scratch is used again.
using frame_finished = std::function<engine_status(int64_t f, const frame_view& view)>;

// How frames are named in messages: "in.npy" for a single map, "in.npy
// frame 3" in a stack.
struct frame_names {
  std::string wrapped;  // names the input
  std::string weights;  // names the weights
  bool stack = false;   // whether to add the frame number
  std::string coherence;  // names the coherence
  // Where frames come from several files: the name of frame f's file and
  // frame, in place of wrapped's, for the input's messages.
  std::vector<std::string> frame_inputs;
};

// What the frames came to, all together.
struct stack_report {
  unwrap_report unwrap;        // ms, refinements and iterations summed over the frames
  size_t invalid_pixels = 0;   // NaN, infinite or masked out
  size_t residues = 0;         // counted where residues_counted says so
  bool residues_counted = false;  // asked for, or counted anyway by the method (mcf, auto)
  size_t flow_frames = 0;        // frames the flow method took (mcf, or auto's choice)
  size_t reweighted_frames = 0;  // frames irls took (asked for, or auto's choice)
  size_t decorrelated_pixels = 0;  // set aside as decorrelated ground and filled from the land
  size_t noise_frames = 0;         // frames whose phase is noise all over: filled, with nothing unwrapped
};

// The methods a stack's frames took, as "ls", "mcf", "ls and mcf"...; "fill"
// for frames of noise all over, which were filled, not unwrapped.
std::string paths_taken(const stack_report& report, int64_t frames);

// Unwraps frames 0 .. count-1. Where the back end runs on host threads (the
// CPU) and there are several frames, up to `workers` frames run side by side,
// each on one thread with a plan and buffers of its own: whole frames side
// by side use the cores better than one frame split across them. Each frame
// is checked (weights in [0, 1]; a valid pixel; the method's limits) before
// it is unwrapped. Returns the failure of the first frame that failed;
// frames after it may be left undone. The residues are counted where
// count_residues asks for them and wherever the method counts them anyway;
// the report says which. A map that runs out of memory fails with how much
// its work needs in the message. Where cancel (null: none) becomes
// true, the work stops within a step of a solve, everything is freed, and
// the status is a cancelled failure. finished (empty: none) takes each
// frame's result as it is done.
engine_status unwrap_frames(const backend_ops& ops, int rows, int cols, const unwrap_settings& settings,
                            int64_t count, int workers, const frame_names& names, bool count_residues,
                            const frame_source& source, stack_report* report,
                            const std::atomic<bool>* cancel = nullptr, const frame_finished& finished = {});

// The workers a stack of count frames gets on this back end: the host
// threads it may use, at most one a frame; 1 where the work is on a device.
int stack_workers(const backend_ops& ops, int64_t count);
