// Every element-wise operation on the CPU: one templated loop over the rows,
// shared among OpenMP threads, serves every functor of elementwise_ops.h.
#include <type_traits>

#include "core/vector_clones.h"
#include "cpu/cpu_load.h"
#include "cpu/cpu_parts.h"
#include "cpu/cpu_stencil_rows.h"
#include "cpu/cpu_threads.h"

namespace {

size_t pixels_of(const elementwise_args& p) { return static_cast<size_t>(p.nrows) * p.ncols; }

// The fixed pass's kernels sit between OpenBLAS's GEMMs, which use every
// thread OpenMP allows, and share their map among those threads at any
// size: the threads are awake for the GEMMs anyway, and the kernels then
// cost a fraction of their time on one thread. The other sweeps sit between
// transforms that run on one thread under 1 Mpx (cpu_threads.h) and follow
// them, since waking threads for small sweeps costs more than it saves
// (docs/performance.md has the measurements).
template <class Op>
constexpr bool beside_the_gemms =
    std::is_same_v<Op, ops::get_sin> || std::is_same_v<Op, ops::get_cos> ||
    std::is_same_v<Op, ops::multiply_normalization_coefficients> ||
    std::is_same_v<Op, ops::divide_normalization_coefficients> || std::is_same_v<Op, ops::get_b> ||
    std::is_same_v<Op, ops::unwrap>;

template <class Op>
int threads_for(const elementwise_args& p) {
  return beside_the_gemms<Op> ? threads_beside_other_work(omp_get_max_threads()) : cpu_threads_for(pixels_of(p));
}

// Row y of p's arrays, row map_y of the map they are part of: the
// coordinates the operation sees are the map's.
template <class Op>
inline void pointwise_row(const elementwise_args& p, int y, int map_y) {
  const Op op;
  const int ncols = p.ncols;
  const size_t row = static_cast<size_t>(y) * ncols;
  for (int x = 0; x < ncols; ++x) op(x, map_y, row + x, p);
}

// The fixed pass's last step over a row: out = the wrapped value plus the
// whole turns nearest to the estimate a.
inline void unwrap_run(float* PHASE_RESTRICT out, const float* PHASE_RESTRICT a, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) out[i] = unwrap_element(out[i], a[i]);
}

PHASE_FMA_BUILD void unwrap_run_fma(float* PHASE_RESTRICT out, const float* PHASE_RESTRICT a, size_t begin,
                                    size_t end) {
  for (size_t i = begin; i < end; ++i) out[i] = unwrap_element(out[i], a[i]);
}

template <>
inline void pointwise_row<ops::unwrap>(const elementwise_args& p, int y, int) {
  static const bool fma = cpu_runs_fma();
  const size_t row = static_cast<size_t>(y) * p.ncols;
  if (fma)
    unwrap_run_fma(p.out, p.a, row, row + p.ncols);
  else
    unwrap_run(p.out, p.a, row, row + p.ncols);
}

template <class Op>
void run_over_image(const elementwise_args& p) {
  const int nrows = p.nrows;
#pragma omp parallel for schedule(static) num_threads(threads_for<Op>(p))
  for (int y = 0; y < nrows; ++y) pointwise_row<Op>(p, y, y);
}

// Row y of a stencil of the weighted solve: an inner row by its vectorised
// loop, the border pixels by the element body.
template <class Op>
inline void stencil_row(const elementwise_args& p, int y) {
  using inner = stencil_rows::inner_row<Op>;
  const Op op;
  const int nrows = p.nrows, ncols = p.ncols;
  const size_t row = static_cast<size_t>(y) * ncols;
  if (ncols > 2 && inner::holds(y, nrows)) {
    op(0, y, row, p);
    inner::run(p, row);
    op(ncols - 1, y, row + ncols - 1, p);
  } else {
    for (int x = 0; x < ncols; ++x) op(x, y, row + x, p);
  }
}

template <class Op>
void run_with_inner_rows(const elementwise_args& p) {
  const int nrows = p.nrows;
#pragma omp parallel for schedule(static) num_threads(threads_for<Op>(p))
  for (int y = 0; y < nrows; ++y) stencil_row<Op>(p, y);
}

}  // namespace

// In eight float lanes that the compiler keeps in a vector register, added
// up in double.
PHASE_VECTOR_CLONES double row_dot(const float* PHASE_RESTRICT a, const float* PHASE_RESTRICT b, size_t n) {
  const size_t lanes = 8;
  float lane[lanes] = {};
  size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    for (size_t j = 0; j < lanes; ++j) lane[j] += a[i + j] * b[i + j];
  for (; i < n; ++i) lane[0] += a[i] * b[i];
  double sum = 0.0;
  for (size_t j = 0; j < lanes; ++j) sum += lane[j];
  return sum;
}

namespace {

// ops::cg_step over a row: x += alpha p, r -= alpha q.
PHASE_VECTOR_CLONES void cg_step_row(float* PHASE_RESTRICT x, float* PHASE_RESTRICT r, const float* PHASE_RESTRICT p,
                                     const float* PHASE_RESTRICT q, float alpha, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    x[i] += alpha * p[i];
    r[i] -= alpha * q[i];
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

void cpu_fixed_pass_rows(elementwise_op op, const elementwise_args& rows, int first_row) {
  switch (op) {
#define PHASE_FIXED_PASS_OP(name)                                                 \
  case elementwise_op::name:                                                      \
    for (int y = 0; y < rows.nrows; ++y) pointwise_row<ops::name>(rows, y, first_row + y); \
    return;
    PHASE_FIXED_PASS_OP(get_sin)
    PHASE_FIXED_PASS_OP(get_cos)
    PHASE_FIXED_PASS_OP(multiply_normalization_coefficients)
    PHASE_FIXED_PASS_OP(divide_normalization_coefficients)
    PHASE_FIXED_PASS_OP(get_b)
    PHASE_FIXED_PASS_OP(unwrap)
#undef PHASE_FIXED_PASS_OP
    default:
      return;
  }
}

namespace {

// The sum of row_sum(y) over the rows of p's map, shared among OpenMP threads.
template <class RowSum>
float sum_over_rows(const elementwise_args& p, RowSum row_sum) {
  const int nrows = p.nrows;
  double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum) num_threads(cpu_threads_for(pixels_of(p)))
  for (int y = 0; y < nrows; ++y) sum += row_sum(y);
  return static_cast<float>(sum);
}

}  // namespace

// Each row's dot product is taken while the row is in cache.
engine_status cpu_laplacian_dot(const elementwise_args& p, float* dot) {
  const size_t ncols = static_cast<size_t>(p.ncols);
  *dot = sum_over_rows(p, [&](int y) {
    stencil_row<ops::weighted_laplacian>(p, y);
    const size_t row = static_cast<size_t>(y) * ncols;
    return row_dot(p.a + row, p.out + row, ncols);
  });
  return {};
}

engine_status cpu_cg_step_dot(const elementwise_args& p, float* dot) {
  const size_t ncols = static_cast<size_t>(p.ncols);
  *dot = sum_over_rows(p, [&](int y) {
    const size_t row = static_cast<size_t>(y) * ncols;
    cg_step_row(p.out + row, p.out2 + row, p.a + row, p.b + row, p.scalar, ncols);
    return row_dot(p.out2 + row, p.out2 + row, ncols);
  });
  return {};
}
