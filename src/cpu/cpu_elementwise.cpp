// Every element-wise operation on the CPU: one templated loop over the rows,
// shared among OpenMP threads, serves every functor of elementwise_ops.h.
#include "cpu/cpu_parts.h"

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
