#pragma once
// The one way the engine, the back ends, the solvers and the file formats
// report failure to their caller: a value, never an exit. A status names what
// went wrong in words, the kind of failure (which the programs map to their
// exit codes), the library's own code and text where there is one, and the
// file and line of the check that saw it.
#include <new>
#include <string>

enum class failure_kind {
  none,
  bad_input,      // unusable input: a file, a shape, an argument
  not_written,    // an output file could not be written
  out_of_memory,  // host or device memory ran out
  device,         // a device, BLAS or FFT library call failed
  unsupported,    // this back end cannot do what was asked (e.g. a map beyond its launch limits)
  cancelled,      // the caller asked the work to stop (a Ctrl-C in Python)
};

struct engine_status {
  failure_kind kind = failure_kind::none;
  int code = 0;                 // the library's code (cudaError_t, cublasStatus_t, cufftResult), or 0
  const char* detail = "";      // the library's text for the code, or ""
  std::string message;          // what failed, in words
  const char* file = "";        // the check that saw the failure
  int line = 0;

  bool ok() const { return kind == failure_kind::none; }
};

inline engine_status make_status(failure_kind kind, std::string message, int code, const char* detail,
                                 const char* file, int line) {
  engine_status s;
  s.kind = kind;
  s.code = code;
  s.detail = detail ? detail : "";
  s.message = std::move(message);
  s.file = file;
  s.line = line;
  return s;
}

// A failure seen here, with this file and line.
#define PHASE_FAILURE(kind, message) make_status((kind), (message), 0, "", __FILE__, __LINE__)

// Evaluates a status expression once and returns it from the calling function
// when it is a failure.
#define PHASE_TRY(expr)                              \
  do {                                               \
    engine_status phase_try_status_ = (expr);        \
    if (!phase_try_status_.ok()) return phase_try_status_; \
  } while (0)

// Keeps the first failure of a sequence whose every step runs regardless.
inline void keep_first(engine_status* first, engine_status next) {
  if (first->ok() && !next.ok()) *first = std::move(next);
}

// body(), an engine step that returns its status, with a failed host
// allocation (std::bad_alloc) returned as out_of_memory, seen at file:line.
// The engine's entries (a map, a stack of frames) are where that exception
// becomes a value; the steps below them let it pass.
template <class Body>
engine_status out_of_memory_as_status(const char* file, int line, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return make_status(failure_kind::out_of_memory, "a host allocation failed", 0, "", file, line);
  }
}

// "message (detail, code N) at file:line", for people.
std::string describe(const engine_status& s);
