/*
 * Turns a library path into a table of operations: the library is opened, its one exported
 * function is asked for the table, and the caller gets that or null with a failure status. Three
 * small helpers hide the platform's loader calls, so the code after them is the same everywhere.
 * The loading functions differ in how they arrive at a path, and only the one that starts from the
 * executable's folder keeps its outcome for later calls.
 */
#include "backends/backend_loader.h"

#include <vector>

#include "core/module_folder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
const char* const kDriverLibrary = "nvcuda.dll";
const char* const kBackendFile = "phase_cuda_backend.dll";

void* open_library(const std::string& path, std::string* error) {
  HMODULE h = LoadLibraryA(path.c_str());
  if (!h) *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(h);
}
void* find_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}
void close_library(void* library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }
#else
const char* const kDriverLibrary = "libcuda.so.1";
const char* const kBackendFile = "libphase_cuda_backend.so";

void* open_library(const std::string& path, std::string* error) {
  // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails with a message
  // now and not in the middle of a run; RTLD_LOCAL keeps its symbols from libraries loaded later.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // Reading the message also clears it, so dlerror is called once and its result kept.
    const char* text = dlerror();
    *error = text ? text : "dlopen failed";
  }
  return h;
}
void* find_symbol(void* library, const char* name) { return dlsym(library, name); }
void close_library(void* library) { dlclose(library); }
#endif

// The cast from a bare symbol address checks nothing: the library's function must match this
// signature exactly.
typedef const backend_ops* (*backend_entry_point)(int abi_version);

// Either ops is set, or it is null and status holds the failure.
struct loaded_backend {
  const backend_ops* ops = nullptr;
  engine_status status;
};

loaded_backend open_backend(const std::string& path) {
  loaded_backend result;
  std::string error;
  void* library = open_library(path, &error);
  if (!library) {
    result.status = PHASE_FAILURE(failure_kind::unsupported, "the CUDA back end " + path + " cannot be loaded: " + error);
    return result;
  }
  const auto entry = reinterpret_cast<backend_entry_point>(find_symbol(library, "phase_cuda_backend"));
  // A missing symbol and a null answer to this ABI number end alike: the library is closed again.
  const backend_ops* ops = entry ? entry(kBackendAbiVersion) : nullptr;
  if (!ops) {
    close_library(library);
    result.status = PHASE_FAILURE(failure_kind::unsupported,
                                  path + " is not a CUDA back end of this version of the program");
    return result;
  }
  // The library stays loaded for the life of the process: the table lives in it.
  result.ops = ops;
  return result;
}

}  // namespace

bool cuda_driver_present() {
  std::string error;
  // Opened only as a probe; no device is asked, so true does not promise a usable one.
  void* driver = open_library(kDriverLibrary, &error);
  if (!driver) return false;
  close_library(driver);
  return true;
}

engine_status load_cuda_backend_from(const std::string& library_path, const backend_ops** ops) {
  const loaded_backend b = open_backend(library_path);
  *ops = b.ops;
  return b.status;
}

engine_status load_cuda_backend_in(const std::string& folder, const backend_ops** ops) {
  if (folder.empty()) {
    *ops = nullptr;
    return PHASE_FAILURE(failure_kind::unsupported, "the folder of the CUDA back end cannot be told");
  }
  return load_cuda_backend_from(folder + kFolderSeparator + kBackendFile, ops);
}

engine_status load_cuda_backend(const backend_ops** ops) {
  // A static local is initialised once even when threads arrive together; a failure is kept too,
  // so a library added later is not noticed by this process.
  static const loaded_backend cached = [] {
    const std::string folder = executable_folder();
    if (folder.empty()) {
      loaded_backend none;
      none.status = PHASE_FAILURE(failure_kind::unsupported, "the folder of this program cannot be told");
      return none;
    }
    return open_backend(folder + kFolderSeparator + kBackendFile);
  }();
  *ops = cached.ops;
  return cached.status;
}
