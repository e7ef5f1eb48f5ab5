// CPU back end: the "device" is host memory, matrix products are OpenBLAS's
// cblas_sgemm with the same column-major arguments cuBLAS takes, and events
// are readings of a steady clock. Work runs synchronously, so copies and
// synchronisation have nothing to wait for.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include <omp.h>

#include "core/host_pages.h"
#include "cpu/cpu_address_space.h"
#include "cpu/cpu_blas_library.h"
#include "cpu/cpu_gemm_blocks.h"
#include "cpu/cpu_load.h"
#include "cpu/cpu_parts.h"

struct backend_blas {};  // OpenBLAS has no handle; one object stands for it

struct backend_event {
  std::chrono::steady_clock::time_point when;
};

namespace {

// Buffers are host pages (gpu/host_pages.h): aligned to 64 bytes, as device
// memory is, so that every buffer has the alignment the FFT plans were made
// for, and large ones in huge pages where the system has them: a 4096 x 4096
// map then costs 32 page faults instead of 16,000.

engine_status ok() { return {}; }

engine_status cpu_probe() { return ok(); }

engine_status cpu_copy(float* dst, const float* src, size_t bytes) {
  if (bytes) std::memcpy(dst, src, bytes);
  return ok();
}

engine_status cpu_synchronize() { return ok(); }

engine_status cpu_blas_create(backend_blas** handle) {
  *handle = new (std::nothrow) backend_blas;
  return *handle ? ok() : cpu_out_of_memory("BLAS handle", sizeof(backend_blas), __FILE__, __LINE__);
}

void cpu_blas_destroy(backend_blas* handle) { delete handle; }

engine_status cpu_sgemm(backend_blas*, int m, int n, int k, const float* alpha, const float* A, int lda,
                        const float* B, int ldb, const float* beta, float* C, int ldc) {
  return with_blas([&](const cpu_blas_calls& blas) {
    const int threads = omp_in_parallel() ? 1 : threads_beside_other_work(omp_get_max_threads());
    const int blocks = gemm_blocks(n);
    if (blocks <= 1) {
      blas.sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, *alpha, A, lda, B, ldb, *beta, C, ldc);
      return;
    }
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int b = 0; b < blocks; ++b) {
      const int first = gemm_block_start(n, blocks, b), last = gemm_block_start(n, blocks, b + 1);
      blas.sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, last - first, k, *alpha, A, lda,
                 B + static_cast<size_t>(first) * ldb, ldb, *beta, C + static_cast<size_t>(first) * ldc, ldc);
    }
  });
}

engine_status cpu_sdot(backend_blas*, int n, const float* x, const float* y, float* result) {
  return with_blas([&](const cpu_blas_calls& blas) { *result = blas.sdot(n, x, 1, y, 1); });
}

engine_status cpu_saxpy(backend_blas*, int n, float alpha, const float* x, float* y) {
  return with_blas([&](const cpu_blas_calls& blas) { blas.saxpy(n, alpha, x, 1, y, 1); });
}

engine_status cpu_event_create(backend_event** event) {
  *event = new (std::nothrow) backend_event();
  return *event ? ok() : cpu_out_of_memory("event", sizeof(backend_event), __FILE__, __LINE__);
}

void cpu_event_destroy(backend_event* event) { delete event; }

engine_status cpu_event_record(backend_event* event) {
  event->when = std::chrono::steady_clock::now();
  return ok();
}

engine_status cpu_event_synchronize(backend_event*) { return ok(); }

engine_status cpu_event_elapsed_ms(backend_event* start, backend_event* stop, float* ms) {
  *ms = std::chrono::duration<float, std::milli>(stop->when - start->when).count();
  return ok();
}

// OpenMP's limit is per thread: the kernels, FFTW's plans (made with
// omp_get_max_threads threads) and OpenBLAS all follow it.
int cpu_host_threads(int limit) {
  const int before = omp_get_max_threads();
  if (limit > 0) omp_set_num_threads(limit);
  return before;
}

const backend_ops kCpuBackend = {
    kBackendAbiVersion,
    "cpu",
    "CPU (OpenBLAS, FFTW)",
    cpu_probe,
    nullptr,  // no compute capability
    cpu_alloc,
    cpu_free,
    cpu_copy,
    cpu_copy,
    cpu_synchronize,
    cpu_blas_create,
    cpu_blas_destroy,
    cpu_sgemm,
    cpu_sdot,
    cpu_saxpy,
    cpu_dct_plan_create,
    cpu_dct_plan_destroy,
    cpu_dct_forward,
    cpu_dct_inverse,
    "FFTW",
    cpu_poisson_solve,
    cpu_ls_unwrap,
    cpu_gemm_unwrap,
    cpu_event_create,
    cpu_event_destroy,
    cpu_event_record,
    cpu_event_synchronize,
    cpu_event_elapsed_ms,
    cpu_elementwise,
    cpu_laplacian_dot,
    cpu_cg_step_dot,
    cpu_host_threads,
};

}  // namespace

engine_status cpu_alloc(float** d_ptr, size_t bytes) {
  *d_ptr = static_cast<float*>(allocate_host_pages(bytes));
  if (!*d_ptr) return cpu_out_of_memory("buffer", bytes, __FILE__, __LINE__);
  // Touch every page now, so that set-up, not the first timed pass, pays for
  // the page faults, and no buffer is ever read uninitialised.
  std::memset(*d_ptr, 0, host_block_size(bytes));
  return ok();
}

void cpu_free(float* d_ptr) { free_host_pages(d_ptr); }

engine_status cpu_out_of_memory(const char* what, size_t bytes, const char* file, int line) {
  return make_status(failure_kind::out_of_memory,
                     std::string("allocation of ") + std::to_string(bytes) + " bytes for a " + what + " failed", 0,
                     "", file, line);
}

namespace {

// Under an address-space limit, OpenMP's threads are held to what leaves
// most of the room for the work, and started now: a thread that a later
// region could not create would end the process from inside the runtime.
// Started once, they serve every later region.
bool start_threads_within_limit() {
  const address_room room = address_space_room();
  if (!room.limited) {
    cpu_blas_load_early();
    return true;
  }
  const int wanted = omp_get_max_threads();
  const int fit = threads_that_fit(room, wanted, thread_stack_bytes() + (size_t{1} << 20), 0.25);
  if (fit >= wanted) return true;
  omp_set_num_threads(fit > 1 ? fit : 1);
  int started = 0;
  if (fit > 1) {
#pragma omp parallel reduction(+ : started)
    started += 1;
  }
  return started >= 0;
}

}  // namespace

const backend_ops& cpu_backend() {
  static const bool threads_started = start_threads_within_limit();
  (void)threads_started;
  // The first look at the machine's load, so that the first pass has one to go by.
  static const int busy_elsewhere = cores_busy_elsewhere();
  (void)busy_elsewhere;
  return kCpuBackend;
}
