// Every element-wise operation on the CPU: one templated loop over the rows,
// shared among OpenMP threads, serves every functor of elementwise_ops.h.
#include "cpu/cpu_parts.h"
#include "cpu/cpu_stencil_rows.h"

namespace {

template <class Op>
void run_over_image(const elementwise_args& p) {
  const Op op;
  const int nrows = p.nrows, ncols = p.ncols;
#pragma omp parallel for schedule(static)
  for (int y = 0; y < nrows; ++y) {
    const size_t row = static_cast<size_t>(y) * ncols;
    for (int x = 0; x < ncols; ++x) op(x, y, row + x, p);
  }
}

// The stencils of the weighted solve: inner rows by their vectorised loops.
template <class Op>
void run_with_inner_rows(const elementwise_args& p) {
  using inner = stencil_rows::inner_row<Op>;
  const Op op;
  const int nrows = p.nrows, ncols = p.ncols;
#pragma omp parallel for schedule(static)
  for (int y = 0; y < nrows; ++y) {
    const size_t row = static_cast<size_t>(y) * ncols;
    if (ncols > 2 && inner::holds(y, nrows)) {
      op(0, y, row, p);
      inner::run(p, row);
      op(ncols - 1, y, row + ncols - 1, p);
    } else {
      for (int x = 0; x < ncols; ++x) op(x, y, row + x, p);
    }
  }
}

template <>
void run_over_image<ops::wrapped_divergence>(const elementwise_args& p) {
  run_with_inner_rows<ops::wrapped_divergence>(p);
}

template <>
void run_over_image<ops::weighted_laplacian>(const elementwise_args& p) {
  run_with_inner_rows<ops::weighted_laplacian>(p);
}

template <>
void run_over_image<ops::l1_weights>(const elementwise_args& p) {
  run_with_inner_rows<ops::l1_weights>(p);
}

}  // namespace

engine_status cpu_elementwise(elementwise_op op, const elementwise_args& args) {
  switch (op) {
#define PHASE_CPU_OP(name)              \
  case elementwise_op::name:            \
    run_over_image<ops::name>(args);    \
    return {};
    PHASE_ELEMENTWISE_OPS(PHASE_CPU_OP)
#undef PHASE_CPU_OP
  }
  return PHASE_FAILURE(failure_kind::unsupported, "unknown element-wise operation");
}
