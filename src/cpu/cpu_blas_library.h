#pragma once
// OpenBLAS for the CPU back end, opened at its first use rather than when
// the program starts. As it loads, OpenBLAS reserves buffers for each of its
// threads (about 128 MB each), and where an address-space limit (ulimit -v,
// as batch schedulers set) refuses them its start-up retries for ever. So it
// is loaded only by a run that needs a BLAS call (the flow and the fused
// least-squares unwrap need none), with as many threads as the limit leaves
// room for, and a limit too small for one thread is a failure that says so.
#include "core/status.h"

struct cpu_blas_calls {
  void (*sgemm)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* A, int lda,
                const float* B, int ldb, float beta, float* C, int ldc);
  float (*sdot)(int n, const float* x, int incx, const float* y, int incy);
  void (*saxpy)(int n, float alpha, const float* x, int incx, float* y, int incy);
  // The most threads a call may use (0: any): OpenBLAS reserves another
  // buffer for each thread beyond those it loaded with.
  int most_threads = 0;
};

// Holds the calling thread's OpenMP threads to the BLAS's most for one call.
class blas_thread_cap {
 public:
  explicit blas_thread_cap(const cpu_blas_calls& blas);
  ~blas_thread_cap();
  blas_thread_cap(const blas_thread_cap&) = delete;
  blas_thread_cap& operator=(const blas_thread_cap&) = delete;

 private:
  int before_ = 0;
};

// The calls, loading OpenBLAS on the first call of the process (from any
// thread) or waiting for the load cpu_blas_load_early started; on failure
// null, with *failure saying why.
const cpu_blas_calls* cpu_blas(engine_status* failure);

// Starts loading OpenBLAS on a thread of its own, where no address-space
// limit needs its threads sized first, so that its loading overlaps reading
// the map and planning instead of delaying the first BLAS call.
void cpu_blas_load_early();

// Runs call(blas) on OpenBLAS, opened at the first call, with the calling
// thread held to the threads it loaded with.
template <class Call>
engine_status with_blas(Call call) {
  engine_status failure;
  const cpu_blas_calls* blas = cpu_blas(&failure);
  if (!blas) return failure;
  const blas_thread_cap cap(*blas);
  call(*blas);
  return {};
}
