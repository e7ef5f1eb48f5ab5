/*
 * Unwraps a phase map held in d_A and times repeated passes over it. Each pass uploads the wrapped
 * phase, runs either one fused back-end call or the separate transforms and kernels, then waits
 * and downloads the result. Both routes work on the same buffers and fold their statuses into a
 * first failure, so later steps still run after an error. The timed loop stops early only when an
 * upload fails.
 */
#include "gpu/unwrap_pass.h"

#include <iostream>
#include <sstream>

namespace {

// The pass in the back end's one call for it, on the fixed pass's buffers.
engine_status fused_gemm_pass(const transform_context& t, fixed_pass_buffers& s) {
  // Buffers take the same roles as in issue_steps: d_A is both wrapped input and result, and
  // d_DCT_result2 receives the estimate.
  gemm_unwrap_args g;
  g.nrows = s.nrows, g.ncols = s.ncols;
  g.DCT_XL = t.d_DCT_XL, g.DCT_XR = t.d_DCT_XR, g.IDCT_XL = t.d_IDCT_XL, g.IDCT_XR = t.d_IDCT_XR;
  g.psi = s.d_A, g.estimate = s.d_DCT_result2, g.sin = s.d_sin, g.cos = s.d_cos;
  g.scratch1 = s.d_temp, g.scratch2 = s.d_DCT_result1;
  return s.ops->gemm_unwrap(g);
}

// The pass's transforms and kernels issued one by one, each whatever an
// earlier one returned; the first failure is kept in *first.
void issue_steps(const transform_context& t, fixed_pass_buffers& s, engine_status* first) {
  const backend_ops& ops = *s.ops;
  auto launch = [&](elementwise_op op, float* out, const float* a = nullptr, const float* b = nullptr,
                    const float* c = nullptr, const float* d = nullptr) {
    // Operands a launch doesn't name stay null; the two normalization kernels get only out, which
    // they scale in place.
    elementwise_args p = image_args(s.nrows, s.ncols);
    p.out = out, p.a = a, p.b = b, p.c = c, p.d = d;
    keep_first(first, ops.elementwise(op, p));
  };
  auto step = [&](engine_status status) { keep_first(first, std::move(status)); };

  // s = sin(psi), c = cos(psi).
  launch(elementwise_op::get_sin, s.d_sin, s.d_A);
  launch(elementwise_op::get_cos, s.d_cos, s.d_A);
  // Kernel output is waited for before a transform reads it; the same wait stands at each later
  // switch from kernels to transforms.
  step(ops.synchronize());

  // r1 = D^-1(w . D(s)), r2 = D^-1(w . D(c)).
  step(forward_transform(t, s.d_sin, s.d_temp, s.d_DCT_result1));
  step(forward_transform(t, s.d_cos, s.d_temp, s.d_DCT_result2));
  launch(elementwise_op::multiply_normalization_coefficients, s.d_DCT_result1);
  launch(elementwise_op::multiply_normalization_coefficients, s.d_DCT_result2);
  step(ops.synchronize());
  // Input and output may be one buffer here, but the scratch must differ from both, hence d_temp.
  step(inverse_transform(t, s.d_DCT_result1, s.d_temp, s.d_DCT_result1));
  step(inverse_transform(t, s.d_DCT_result2, s.d_temp, s.d_DCT_result2));

  // b = c . r1 - s . r2, the Laplacian of the unwrapped phase.
  launch(elementwise_op::get_b, s.d_temp, s.d_cos, s.d_DCT_result1, s.d_sin, s.d_DCT_result2);
  step(ops.synchronize());

  // phi' = D^-1(D(b) / w), the least-squares estimate.
  step(forward_transform(t, s.d_temp, s.d_DCT_result1, s.d_DCT_result2));
  // b occupied d_temp during the forward transform just issued, so d_DCT_result1 served as its
  // scratch; r1 was no longer needed once b was formed.
  launch(elementwise_op::divide_normalization_coefficients, s.d_DCT_result2);
  step(ops.synchronize());
  step(inverse_transform(t, s.d_DCT_result2, s.d_temp, s.d_DCT_result2));

  // psi + 2*pi*round((phi' - psi) / 2*pi).
  launch(elementwise_op::unwrap, s.d_A, s.d_DCT_result2);
}

}  // namespace

engine_status unwrap_pass(const transform_context& t, fixed_pass_buffers& s, bool* upload_failed) {
  const backend_ops& ops = *s.ops;
  const size_t image_bytes = sizeof(float) * static_cast<size_t>(s.nrows) * s.ncols;
  // Needed on every pass, because the previous one overwrote d_A with its unwrapped result.
  engine_status first = ops.upload(s.d_A, s.Image_Wrapped, image_bytes);
  // Read before further statuses are merged, while first can still only describe the upload.
  if (upload_failed) *upload_failed = !first.ok();
  if (!t.plan && ops.gemm_unwrap)
    keep_first(&first, fused_gemm_pass(t, s));
  else
    issue_steps(t, s, &first);
  keep_first(&first, ops.synchronize());
  keep_first(&first, ops.download(s.h_unwrapped, s.d_A, image_bytes));
  return first;
}

std::string format_timing_line(int pass_count, float total_ms) {
  std::ostringstream line;
  // For example, 4 passes in 10 ms give "4 iterations in 10 ms ===> 2.5 ms per Unwrap iteration".
  line << " " << pass_count << " iterations in " << total_ms << " ms ===> "
       << total_ms / static_cast<float>(pass_count) << " ms per Unwrap iteration";
  return line.str();
}

engine_status run_timed_loop(const transform_context& t, fixed_pass_buffers& s, int pass_count,
                             const char* blas_name, bool* upload_failed) {
  const backend_ops& ops = *s.ops;
  std::cout << std::endl << "Start computing results using " << blas_name << "..." << std::endl;

  engine_status first = ops.event_record(s.start_event);
  for (int pass = 0; pass < pass_count; ++pass) {
    bool failed = false;
    engine_status status = unwrap_pass(t, s, &failed);
    // Leaves without recording the stop event or printing a timing line. The flag is written only
    // here, so the caller must initialise it to false.
    if (failed) {
      // The fixed program ends at a failed upload; the caller shows it.
      if (upload_failed) *upload_failed = true;
      return status;
    }
    keep_first(&first, std::move(status));
  }
  // The measured interval includes each pass's upload and download, but not the final download
  // below.
  keep_first(&first, ops.event_record(s.stop_event));
  keep_first(&first, ops.event_synchronize(s.stop_event));

  std::cout << std::endl << "done..." << std::endl;
  float total_ms = 0.0f;
  keep_first(&first, ops.event_elapsed_ms(s.start_event, s.stop_event, &total_ms));
  std::cout << std::endl << format_timing_line(pass_count, total_ms) << std::endl;

  keep_first(&first, ops.download(s.h_unwrapped, s.d_A, sizeof(float) * static_cast<size_t>(s.nrows) * s.ncols));
  return first;
}
