#pragma once
// The pieces of the CPU back end's table, defined in their own files.
#include "core/vector_clones.h"
#include "gpu/device.h"

engine_status cpu_dct_plan_create(backend_dct_plan** plan, int nrows, int ncols);
void cpu_dct_plan_destroy(backend_dct_plan* plan);
engine_status cpu_dct_forward(backend_dct_plan* plan, const float* X, float* T, float* Y);
engine_status cpu_dct_inverse(backend_dct_plan* plan, const float* X, float* T, float* Y);
engine_status cpu_poisson_solve(backend_dct_plan* plan, const float* rhs, float* out, float* rhs_dot_out);
engine_status cpu_ls_unwrap(backend_dct_plan* plan, const float* psi, float* out);

// Host buffers of the back end: aligned for the FFT plans, zeroed, and from
// 2 MiB on aligned to 2 MiB and asked for in huge pages.
engine_status cpu_alloc(float** d_ptr, size_t bytes);
void cpu_free(float* d_ptr);

engine_status cpu_elementwise(elementwise_op op, const elementwise_args& args);
// One of the fixed pass's pointwise operations (get_sin, get_cos, the two
// normalisations, get_b, unwrap; any other does nothing) on the calling
// thread, over rows' arrays, which hold rows.nrows rows of a map from row
// first_row on: the operation sees the map's coordinates.
void cpu_fixed_pass_rows(elementwise_op op, const elementwise_args& rows, int first_row);
engine_status cpu_gemm_unwrap(const gemm_unwrap_args& args);
engine_status cpu_laplacian_dot(const elementwise_args& args, float* dot);
// The sum of a[i] b[i] over n elements (a and b may be the same array).
PHASE_VECTOR_CLONES double row_dot(const float* PHASE_RESTRICT a, const float* PHASE_RESTRICT b, size_t n);
engine_status cpu_cg_step_dot(const elementwise_args& args, float* dot);

// A failed host allocation of `bytes`. The CPU has no error numbers of its
// own: the status carries none.
engine_status cpu_out_of_memory(const char* what, size_t bytes, const char* file, int line);
