/*
 * Validates one volume, or a map as a volume of depth 1, picks a solver and runs it into out. Bad
 * methods are refused first, then invalid voxels are marked, because the input checks and the
 * solvers all take that mask. The automatic method counts residues to settle on a path, and that
 * path alone decides which solver runs. Failures come back as a status, and the report may then be
 * only partly filled.
 */
#include "solve/methods/unwrap_volume.h"

#include <chrono>
#include <vector>

#include "core/cancellation.h"
#include "solve/methods/pixel_inputs.h"
#include "solve/flow/mcf_unwrap.h"
#include "solve/methods/unwrap_map.h"
#include "solve/volume/quality_growth.h"
#include "solve/volume/volume_least_squares.h"
#include "solve/volume/volume_residues.h"

engine_status unwrap_volume(const std::string& name, const float* psi, const unsigned char* mask,
                            const float* weights, const volume_shape& shape, unwrap_method method, int threads,
                            float* out, volume_report* report) {
  // The macros below return from this lambda, so a failed allocation, such as that of the mask,
  // also ends as a status.
  return out_of_memory_as_status(__FILE__, __LINE__, [&]() -> engine_status {
    *report = volume_report();
    const bool map = shape.depth == 1;
    if (method == unwrap_method::mcf && !map)
      return PHASE_FAILURE(failure_kind::bad_input,
                           "the mcf method unwraps maps, not volumes (a volume's residues form strings, not points); "
                           "use ls, quality or auto");
    if (method != unwrap_method::automatic && method != unwrap_method::ls && method != unwrap_method::quality &&
        method != unwrap_method::mcf)
      return PHASE_FAILURE(failure_kind::bad_input, std::string("the ") + method_name(method) +
                                                        " method does not unwrap volumes or wrapped axes; use ls, "
                                                        "quality, mcf (maps) or auto");
    const size_t n = shape.voxels();
    std::vector<unsigned char> valid(n);
    report->invalid = mark_valid_pixels(psi, mask, n, valid.data());
    // Null stands for all valid, so the mask is passed on only when at least one voxel is invalid.
    const unsigned char* valid_voxels = report->invalid ? valid.data() : nullptr;
    // The checks of a map, over the volume as one tall map.
    const int rows = shape.depth * shape.rows;
    PHASE_TRY(check_phase_magnitudes(name, psi, valid_voxels, rows, shape.cols));
    if (weights) PHASE_TRY(check_weights(name, weights, valid_voxels, rows, shape.cols));
    PHASE_TRY(check_unwrappable(name, report->invalid, n, method, weights != nullptr));
    // The time covers residue counting and the solve, but not the checks above.
    const auto start = std::chrono::steady_clock::now();
    report->path = method;
    if (method == unwrap_method::automatic) {
      size_t loops = 0;
      report->residues = count_volume_residues(psi, valid_voxels, shape, &loops);
      // A map takes the flow, as it does unwrapped frame by frame; a volume
      // the growth, whose weights are its own, so that with weights it
      // keeps to least squares.
      const bool robust = automatic_takes_flow(report->residues, loops);
      // With 1,000,000 loops the limit is 500 residues: at 400 any shape takes least squares,
      // while at 600 a map takes the flow and an unweighted volume the growth.
      report->path = !robust ? unwrap_method::ls
                     : map   ? unwrap_method::mcf
                     : weights ? unwrap_method::ls
                               : unwrap_method::quality;
    }
    PHASE_STOP_IF_CANCELLED();
    if (report->path == unwrap_method::mcf) {
      wrapped_axes wraps;
      // The depth axis's wrap, wraps[0], is not passed on, as this path is reached only with a
      // depth of 1.
      wraps.y = shape.wraps[1], wraps.x = shape.wraps[2];
      mcf_report flow;
      // Only the automatic method has counted by now; for a requested mcf the zero in the report
      // is no count, so null is passed.
      const size_t* counted = method == unwrap_method::automatic ? &report->residues : nullptr;
      PHASE_TRY(unwrap_mcf(psi, valid_voxels, weights, shape.rows, shape.cols, out, &flow, threads, counted, wraps));
      report->residues = flow.residues;
    } else if (report->path == unwrap_method::quality) {
      PHASE_TRY(unwrap_by_quality_growth(psi, valid_voxels, shape, threads, out));
    } else {
      volume_fit_report fit;
      PHASE_TRY(unwrap_volume_by_least_squares(psi, valid_voxels, weights, shape, threads, out, &fit));
      report->cg_iterations = fit.cg_iterations;
    }
    report->ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    return engine_status();
  });
}
