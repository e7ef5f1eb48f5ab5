#pragma once
// Every element-wise operation of the engine, listed once. Each entry is a
// small functor over one pixel (x, y) at row-major index i, calling a body of
// elementwise.h or ls_stencils.h; each back end runs every entry through one
// templated launcher. A new operation is one functor here, one line in the
// list, and its call.
//
// All operations take the same argument record; each functor's comment says
// which fields it reads and writes. Outputs never alias the inputs a stencil
// reads from neighbouring pixels.
#include <cstddef>

#include "gpu/kernel/elementwise.h"
#include "kernels/ls_stencils.h"

struct elementwise_args {
  float* out = nullptr;
  float* out2 = nullptr;
  const float* a = nullptr;
  const float* b = nullptr;
  const float* c = nullptr;
  const float* d = nullptr;
  float scalar = 0.0f;
  int ncols = 0;
  int nrows = 0;
};

// The arguments of an operation over an nrows x ncols image, no buffers set yet.
inline elementwise_args image_args(int nrows, int ncols) {
  elementwise_args p;
  p.nrows = nrows;
  p.ncols = ncols;
  return p;
}

// The arguments of the operations the solvers call, each buffer by its
// role (the operations below say which field holds which).
inline elementwise_args fill_args(int nrows, int ncols, float* out, float value) {
  elementwise_args p = image_args(nrows, ncols);
  p.out = out, p.scalar = value;
  return p;
}
inline elementwise_args add_scalar_args(int nrows, int ncols, float* image, float value) {
  elementwise_args p = image_args(nrows, ncols);
  p.out = image, p.scalar = value;
  return p;
}
// out = wrap(psi - phi), and for snap, psi plus the whole turns nearest phi.
inline elementwise_args wrapped_and_fit_args(int nrows, int ncols, float* out, const float* psi, const float* phi) {
  elementwise_args p = image_args(nrows, ncols);
  p.out = out, p.a = psi, p.b = phi;
  return p;
}
inline elementwise_args sin_cos_args(int nrows, int ncols, float* sin_out, float* cos_out, const float* angle) {
  elementwise_args p = image_args(nrows, ncols);
  p.out = sin_out, p.out2 = cos_out, p.a = angle;
  return p;
}
// The stencils: out = D^T W wrap(D image) or D^T W D image, with the x and y
// edge weights wx and wy (null for 1).
inline elementwise_args stencil_args(int nrows, int ncols, float* out, const float* image, const float* wx,
                                     const float* wy) {
  elementwise_args p = image_args(nrows, ncols);
  p.out = out, p.a = image, p.b = wx, p.c = wy;
  return p;
}
inline elementwise_args eigenvalue_args(int nrows, int ncols, float* spectrum, const float* row_eigenvalues,
                                        const float* col_eigenvalues) {
  elementwise_args p = image_args(nrows, ncols);
  p.out = spectrum, p.a = row_eigenvalues, p.b = col_eigenvalues;
  return p;
}
// x += alpha p, r -= alpha q (q = A p).
inline elementwise_args cg_step_args(int nrows, int ncols, float* x, float* r, const float* p, const float* q,
                                     float alpha) {
  elementwise_args e = image_args(nrows, ncols);
  e.out = x, e.out2 = r, e.a = p, e.b = q, e.scalar = alpha;
  return e;
}
// out = a - b, and for cg_direction, out = a + scalar out.
inline elementwise_args vector_args(int nrows, int ncols, float* out, const float* a, const float* b, float scalar) {
  elementwise_args e = image_args(nrows, ncols);
  e.out = out, e.a = a, e.b = b, e.scalar = scalar;
  return e;
}
// The L1 weights of the x and y edges from the base weights, the fit phi and
// the wrapped phase psi; epsilon: the smallest residual a weight divides by.
inline elementwise_args l1_weights_args(int nrows, int ncols, float* wx, float* wy, const float* base_wx,
                                        const float* base_wy, const float* phi, const float* psi, float epsilon) {
  elementwise_args p = image_args(nrows, ncols);
  p.out = wx, p.out2 = wy, p.a = base_wx, p.b = base_wy, p.c = phi, p.d = psi, p.scalar = epsilon;
  return p;
}

#define PHASE_ELEMENTWISE_OPS(X)             \
  X(get_sin)                                 \
  X(get_cos)                                 \
  X(multiply_normalization_coefficients)     \
  X(divide_normalization_coefficients)       \
  X(get_b)                                   \
  X(unwrap)                                  \
  X(wrapped_divergence)                      \
  X(weighted_laplacian)                      \
  X(divide_by_eigenvalues)                   \
  X(wrapped_residual)                        \
  X(l1_weights)                              \
  X(fill)                                    \
  X(sin_cos)                                 \
  X(add_scalar)                              \
  X(difference)                              \
  X(cg_step)                                 \
  X(cg_direction)                            \
  X(snap)

enum class elementwise_op {
#define PHASE_OP_ENUM(name) name,
  PHASE_ELEMENTWISE_OPS(PHASE_OP_ENUM)
#undef PHASE_OP_ENUM
};

// The six operations of the fixed unwrap pass; the CUDA back end launches
// them as the six named kernels with their own launch shape.
HD inline bool is_fixed_pass_kernel(elementwise_op op) {
  return op == elementwise_op::get_sin || op == elementwise_op::get_cos ||
         op == elementwise_op::multiply_normalization_coefficients ||
         op == elementwise_op::divide_normalization_coefficients || op == elementwise_op::get_b ||
         op == elementwise_op::unwrap;
}

namespace ops {

// out = sin(a)
struct get_sin {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] = get_sin_element(p.a[i]); }
};

// out = cos(a)
struct get_cos {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] = get_cos_element(p.a[i]); }
};

// out = (x*x + y*y) out, with coefficient (0, 0) set to 1
struct multiply_normalization_coefficients {
  HD void operator()(int x, int y, size_t i, const elementwise_args& p) const {
    p.out[i] = multiply_normalization_element(p.out[i], x, y);
  }
};

// out = out / (x*x + y*y), with coefficient (0, 0) set to 1
struct divide_normalization_coefficients {
  HD void operator()(int x, int y, size_t i, const elementwise_args& p) const {
    p.out[i] = divide_normalization_element(p.out[i], x, y);
  }
};

// out = a b - c d  (cos . r1 - sin . r2)
struct get_b {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const {
    p.out[i] = get_b_element(p.a[i], p.b[i], p.c[i], p.d[i]);
  }
};

// out = out + 2 pi round((a - out) / 2 pi)  (a: the estimate)
struct unwrap {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] = unwrap_element(p.out[i], p.a[i]); }
};

// out = D^T W wrap(D a), weights b (x edges) and c (y edges), null for 1
struct wrapped_divergence {
  HD void operator()(int x, int y, size_t i, const elementwise_args& p) const {
    p.out[i] = wrapped_divergence_element(p.a, p.b, p.c, x, y, p.ncols, p.nrows);
  }
};

// out = D^T W D a, weights b and c as above
struct weighted_laplacian {
  HD void operator()(int x, int y, size_t i, const elementwise_args& p) const {
    p.out[i] = weighted_laplacian_element(p.a, p.b, p.c, x, y, p.ncols, p.nrows);
  }
};

// out = out / (a[y] + b[x]), the constant coefficient set to 0
struct divide_by_eigenvalues {
  HD void operator()(int x, int y, size_t i, const elementwise_args& p) const {
    p.out[i] = divide_by_eigenvalue_element(p.out[i], p.a[y], p.b[x], x, y);
  }
};

// out = wrap(a - b)
struct wrapped_residual {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] = wrap_angle(p.a[i] - p.b[i]); }
};

// out, out2 = L1 weights of the x and y edges from base weights a, b, the
// estimate c and the wrapped phase d; scalar: the smallest residual
struct l1_weights {
  HD void operator()(int x, int y, size_t i, const elementwise_args& p) const {
    const size_t below = i + static_cast<size_t>(p.ncols);
    if (x + 1 < p.ncols) p.out[i] = l1_weight(p.a[i], p.c[i + 1] - p.c[i], p.d[i + 1] - p.d[i], p.scalar);
    if (y + 1 < p.nrows) p.out2[i] = l1_weight(p.b[i], p.c[below] - p.c[i], p.d[below] - p.d[i], p.scalar);
  }
};

// out = scalar
struct fill {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] = p.scalar; }
};

// out = sin(a), out2 = cos(a), for wrapped angles a (|a| <= pi)
struct sin_cos {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const {
    sin_cos_of_angle(p.a[i], &p.out[i], &p.out2[i]);
  }
};

// out = out + scalar
struct add_scalar {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] += p.scalar; }
};

// out = a - b
struct difference {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] = p.a[i] - p.b[i]; }
};

// A conjugate-gradient step of length scalar: out += scalar a (the solution
// along the direction a), out2 -= scalar b (the residual along b = A a).
struct cg_step {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const {
    p.out[i] += p.scalar * p.a[i];
    p.out2[i] -= p.scalar * p.b[i];
  }
};

// The next conjugate-gradient direction: out = a + scalar out.
struct cg_direction {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] = p.a[i] + p.scalar * p.out[i]; }
};

// out = a (the wrapped phase) plus the whole turns of 2 pi nearest to b (the fit)
struct snap {
  HD void operator()(int, int, size_t i, const elementwise_args& p) const { p.out[i] = snap_to_fit(p.a[i], p.b[i]); }
};

}  // namespace ops

inline const char* elementwise_op_name(elementwise_op op) {
  switch (op) {
#define PHASE_OP_NAME(name) \
  case elementwise_op::name: \
    return #name;
    PHASE_ELEMENTWISE_OPS(PHASE_OP_NAME)
#undef PHASE_OP_NAME
  }
  return "unknown";
}
