/*
 * Finds, opens and checks the CUDA back end library, on top of a thin layer over the Windows and
 * POSIX calls for shared libraries. The load functions all lead to open_backend, which opens a
 * path, looks up one entry point and asks it for the table of functions. load_cuda_backend keeps
 * its first result for the whole process, while the variants that take a path or a folder open the
 * library on each call. When no table is obtained, *ops is null and the status says why.
 */
#include "backends/backend_loader.h"

#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
// A bare name, so the system's own library search finds the driver; kBackendFile is joined to a
// folder instead.
const char* const kDriverLibrary = "nvcuda.dll";
const char* const kBackendFile = "phase_cuda_backend.dll";
const char kSeparator = '\\';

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
const char kSeparator = '/';

void* open_library(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not at a later
  // call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded after it.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* text = dlerror();
    *error = text ? text : "dlopen failed";
  }
  return h;
}
void* find_symbol(void* library, const char* name) { return dlsym(library, name); }
void close_library(void* library) { dlclose(library); }
#endif

typedef const backend_ops* (*backend_entry_point)(int abi_version);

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
  // A missing entry point and an entry that returns null for this ABI version are handled alike:
  // the library is closed again, and one message covers both.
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

// Tells only that the driver's library opens; whether a device answers is left to the back end's
// probe.
bool cuda_driver_present() {
  std::string error;
  void* driver = open_library(kDriverLibrary, &error);
  if (!driver) return false;
  close_library(driver);
  return true;
}

std::string executable_folder() {
#ifdef _WIN32
  std::vector<char> buffer(32768);
  const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // When the path does not fit, the call returns the buffer's size, so n >= size means a cut path.
  if (n == 0 || n >= buffer.size()) return "";
  std::string path(buffer.data(), n);
#elif defined(__linux__)
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  // readlink writes no terminating null, so the string is bounded by the length it returned.
  std::string path(buffer.data(), static_cast<size_t>(n));
#else
  std::string path;
#endif
  const size_t slash = path.find_last_of(kSeparator);
  // /opt/phase/unwrap gives /opt/phase, without a trailing separator; whoever joins a file name
  // adds it.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

engine_status load_cuda_backend_from(const std::string& library_path, const backend_ops** ops) {
  const loaded_backend b = open_backend(library_path);
  *ops = b.ops;
  return b.status;
}

std::string module_folder(const void* address) {
  std::string path;
#ifdef _WIN32
  HMODULE module = nullptr;
  // The flags make the call take address as a place inside the module and leave the reference
  // count alone, so there is no handle to free afterwards.
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(address), &module)) {
    std::vector<char> buffer(32768);
    const DWORD n = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n > 0 && n < buffer.size()) path.assign(buffer.data(), n);
  }
#else
  Dl_info info;
  if (dladdr(address, &info) && info.dli_fname) path = info.dli_fname;
#endif
  const size_t slash = path.find_last_of(kSeparator);
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

engine_status load_cuda_backend_in(const std::string& folder, const backend_ops** ops) {
  // An empty folder would join to /libphase_cuda_backend.so, a path at the root, so it is refused
  // first.
  if (folder.empty()) {
    *ops = nullptr;
    return PHASE_FAILURE(failure_kind::unsupported, "the folder of the CUDA back end cannot be told");
  }
  return load_cuda_backend_from(folder + kSeparator + kBackendFile, ops);
}

engine_status load_cuda_backend(const backend_ops** ops) {
  // A local static is initialised once, even when several threads arrive together. A failure is
  // kept as well, so a library put in place later is not seen until the program restarts.
  static const loaded_backend cached = [] {
    const std::string folder = executable_folder();
    if (folder.empty()) {
      loaded_backend none;
      none.status = PHASE_FAILURE(failure_kind::unsupported, "the folder of this program cannot be told");
      return none;
    }
    return open_backend(folder + kSeparator + kBackendFile);
  }();
  *ops = cached.ops;
  return cached.status;
}
