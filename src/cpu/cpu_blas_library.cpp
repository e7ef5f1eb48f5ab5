#include "cpu/cpu_blas_library.h"

#include <cblas.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <system_error>

#include "cpu/cpu_address_space.h"

#ifdef PHASE_OPENBLAS_LIBRARY
#include <dlfcn.h>
#include <unistd.h>

#include "core/module_folder.h"
#endif

namespace {

// What OpenBLAS reserves for each of its threads as it loads (128 MiB),
// with some room for the run's own first allocations.
const size_t kBlasBytesPerThread = size_t{144} << 20;

struct loaded_blas {
  cpu_blas_calls calls{};
  engine_status failure;
};

#ifdef PHASE_OPENBLAS_LIBRARY
template <class Call>
bool find(void* handle, Call* call, const char* name) {
  *call = reinterpret_cast<Call>(dlsym(handle, name));
  return *call != nullptr;
}

// A wheel carries OpenBLAS with it: a small library of the package's,
// kBundledBlas, sits beside the extension and the tool and links the copy
// the wheel holds. Where it is there it is opened in place of the system's.
const char* const kBundledBlas = "libphase_openblas.so";

std::string blas_library_path() {
  for (const std::string& folder : {module_folder(reinterpret_cast<const void*>(&blas_library_path)),
                                    executable_folder()}) {
    if (folder.empty()) continue;
    const std::string path = folder + kFolderSeparator + kBundledBlas;
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return PHASE_OPENBLAS_LIBRARY;
}

loaded_blas open_blas() {
  loaded_blas loaded;
  const std::string library = blas_library_path();
  // One buffer more than threads: OpenBLAS keeps one for the calling thread too.
  const address_room room = address_space_room();
  const int threads = threads_that_fit(room, omp_get_max_threads() + 1, kBlasBytesPerThread, 1.0) - 1;
  if (threads <= 0) {
    loaded.failure = PHASE_FAILURE(failure_kind::out_of_memory,
                                   "the address-space limit (ulimit -v) leaves " + std::to_string(room.bytes >> 20) +
                                       " MB, and OpenBLAS needs about " +
                                       std::to_string(2 * (kBlasBytesPerThread >> 20)) + " MB to start");
    return loaded;
  }
  // OpenBLAS's OpenMP build reserves a buffer for each of the threads that
  // OMP_NUM_THREADS names as it loads (OPENBLAS_NUM_THREADS does not change
  // that); OpenMP itself read the variable when the program started, so
  // changing it for the load changes nothing else.
  const char* given = std::getenv("OMP_NUM_THREADS");
  const std::string before = given ? given : "";
  if (threads < omp_get_max_threads()) setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
  void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (threads < omp_get_max_threads()) {
    if (given) setenv("OMP_NUM_THREADS", before.c_str(), 1);
    else unsetenv("OMP_NUM_THREADS");
  }
  if (!handle) {
    const char* text = dlerror();
    loaded.failure =
        PHASE_FAILURE(failure_kind::device, library + " cannot be loaded: " + (text ? text : "dlopen failed"));
    return loaded;
  }
  if (threads < omp_get_max_threads()) loaded.calls.most_threads = threads;
  if (!find(handle, &loaded.calls.sgemm, "cblas_sgemm") || !find(handle, &loaded.calls.sdot, "cblas_sdot") ||
      !find(handle, &loaded.calls.saxpy, "cblas_saxpy"))
    loaded.failure =
        PHASE_FAILURE(failure_kind::device, library + " lacks a CBLAS call it needs");
  return loaded;
}
#else
// Linked: OpenBLAS started with the program.
void linked_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* A, int lda,
                  const float* B, int ldb, float beta, float* C, int ldc) {
  cblas_sgemm(static_cast<CBLAS_ORDER>(order), static_cast<CBLAS_TRANSPOSE>(trans_a),
              static_cast<CBLAS_TRANSPOSE>(trans_b), m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

loaded_blas open_blas() {
  loaded_blas loaded;
  loaded.calls.sgemm = linked_sgemm;
  loaded.calls.sdot = [](int n, const float* x, int incx, const float* y, int incy) {
    return cblas_sdot(n, x, incx, y, incy);
  };
  loaded.calls.saxpy = [](int n, float alpha, const float* x, int incx, float* y, int incy) {
    cblas_saxpy(n, alpha, x, incx, y, incy);
  };
  return loaded;
}
#endif

}  // namespace

blas_thread_cap::blas_thread_cap(const cpu_blas_calls& blas) {
  if (blas.most_threads <= 0 || omp_get_max_threads() <= blas.most_threads) return;
  before_ = omp_get_max_threads();
  omp_set_num_threads(blas.most_threads);
}

blas_thread_cap::~blas_thread_cap() {
  if (before_ > 0) omp_set_num_threads(before_);
}

namespace {

std::shared_future<loaded_blas>& loading() {
  static std::shared_future<loaded_blas> loaded;
  return loaded;
}

// Starts the load once: on a thread of its own, or here where asked to or
// where no thread can be started.
void start_loading(bool in_background) {
  static std::once_flag started;
  std::call_once(started, [in_background] {
    if (in_background) {
      try {
        loading() = std::async(std::launch::async, open_blas).share();
        return;
      } catch (const std::system_error&) {
      }
    }
    std::promise<loaded_blas> now;
    now.set_value(open_blas());
    loading() = now.get_future().share();
  });
}

}  // namespace

void cpu_blas_load_early() { start_loading(true); }

const cpu_blas_calls* cpu_blas(engine_status* failure) {
  start_loading(false);
  const loaded_blas& loaded = loading().get();  // waits for a load under way
  if (loaded.failure.ok()) return &loaded.calls;
  *failure = loaded.failure;
  return nullptr;
}
