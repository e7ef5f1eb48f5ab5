#pragma once
// Unwrapping maps of any shape on one back end, by any method: the same pass
// as the fixed program (laplacian), or least squares of the wrapped
// differences (ls, irls), with residual refinement, invalid pixels and
// per-pixel quality weights.
#include <cstddef>
#include <future>
#include <vector>

#include "gpu/device.h"
#include "gpu/device_setup.h"
#include "solve/least_squares/ls_solver.h"
#include "solve/least_squares/pixel_regions.h"
#include "solve/methods/unwrap_settings.h"

// Unwraps maps of one shape one after another, with one transform context
// (plan) and one set of buffers for all of them: the frames of a stack. The
// plan is made on a thread of its own when the first map comes, overlapping
// that map's preparation. Not for use by two threads at once; give each
// thread its own.
class map_unwrapper {
 public:
  map_unwrapper(const backend_ops& ops, int rows, int cols, const unwrap_settings& settings);
  ~map_unwrapper();
  map_unwrapper(const map_unwrapper&) = delete;
  map_unwrapper& operator=(const map_unwrapper&) = delete;

  // Unwraps one rows x cols row-major map into out, which must not overlap
  // wrapped (the fused least-squares unwrap writes its fit into out before
  // it reads wrapped again). valid (null: all valid)
  // marks the pixels that take part; at least one must, and the laplacian
  // method needs all. weights (null: none) are per-pixel qualities in
  // [0, 1]; an edge weighs the smaller of its two pixels' (ls and irls
  // only). Invalid pixels come out as NaN. counted_residues (null: none)
  // is the count of residues over valid, where the caller has made it.
  // Every failure, out of memory included, is returned.
  engine_status unwrap(const float* wrapped, const unsigned char* valid, const float* weights, float* out,
                       unwrap_report* report, const size_t* counted_residues = nullptr);

 private:
  // A map as the least-squares steps take it.
  struct map_inputs {
    const float* psi = nullptr;            // the wrapped phase, invalid pixels at 0
    const unsigned char* valid = nullptr;  // null: all valid
    const float* weights = nullptr;
    bool all_valid = true;
    bool long_map = false;  // an axis beyond kLongAxis: the fit of a tree integral's residual
  };
  // What the least-squares steps of one map share.
  struct least_squares_run {
    bool need_base = false;   // edge weights made: invalid pixels, quality weights or irls
    bool weighted = false;    // the plain solves are weighted: invalid pixels or quality weights
    bool per_region = false;  // each region of valid pixels gets a constant of its own
    const float* wx = nullptr;  // the plain solves' device edge weights, or null for a Poisson solve
    const float* wy = nullptr;
  };
  unwrap_method chosen_method(const float* wrapped, const unsigned char* valid, const size_t* counted_residues,
                              unwrap_report* report);
  engine_status unwrap_by_flow(const float* wrapped, const unsigned char* valid, const float* weights, float* out,
                               unwrap_report* report);
  engine_status unwrap_by_growth(const float* wrapped, const unsigned char* valid, float* out, unwrap_report* report);
  map_inputs inputs_of(const float* wrapped, const unsigned char* valid, const float* weights);
  engine_status laplacian_estimate(const map_inputs& in, float* out, unwrap_report* report);
  bool fuses_least_squares(unwrap_method method, const map_inputs& in) const;
  engine_status fused_least_squares(const float* wrapped, float* out, unwrap_report* report);
  engine_status least_squares(unwrap_method method, const map_inputs& in, float* out, unwrap_report* report);
  void make_edge_weights(const map_inputs& in);
  engine_status first_fit(unwrap_method method, const map_inputs& in, const least_squares_run& run,
                          unwrap_report* report);
  engine_status reweight_towards_l1(unwrap_report* report);
  engine_status refine(const map_inputs& in, const least_squares_run& run, unwrap_report* report);
  engine_status align_and_snap(const map_inputs& in, const least_squares_run& run, float* out);
  engine_status recentre(float* d);
  engine_status transforms_ready();
  engine_status least_squares_buffers(bool with_base_weights, bool with_l1_weights);

  const backend_ops& ops_;
  const int rows_, cols_;
  const unwrap_settings settings_;
  transform_context t_;
  bool t_ready_ = false;
  std::future<engine_status> planned_;
  fixed_pass_buffers fixed_;
  ls_buffers ls_;
  bool ls_made_ = false;
  std::vector<float> zeroed_, base_wx_, base_wy_, estimate_, host_;
  pixel_regions regions_;
};

// The automatic method's choice: the flow where more than
// kAutomaticResidueFraction of the loops of valid pixels hold a residue.
bool automatic_takes_flow(size_t residues, size_t valid_loops);

// One map: a map_unwrapper used once. Nothing is left allocated.
engine_status unwrap_map(const backend_ops& ops, const float* wrapped, const unsigned char* valid, int rows, int cols,
                         const unwrap_settings& settings, float* out, unwrap_report* report,
                         const float* weights = nullptr);

// About how many bytes unwrap_map allocates for such a map, on the device
// and on the host together (on the CPU back end both are host memory);
// fused_least_squares: the back end has the fused least-squares pass.
size_t unwrap_working_bytes(int rows, int cols, const unwrap_settings& settings, bool has_invalid,
                            bool has_weights = false, bool fused_least_squares = false);
