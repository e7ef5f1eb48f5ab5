/*
 * Asks the operating system for the path of a loaded binary and cuts off the file name; a failed
 * lookup ends as an empty string, not an error.
 */
#include "core/module_folder.h"

#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of(kFolderSeparator);
  // "/opt/app/bin/tool" gives "/opt/app/bin", with no trailing separator.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string executable_folder() {
#ifdef _WIN32
  std::vector<char> buffer(32768);
  const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A path too long for the buffer is cut and n equals the buffer size, so this also rejects
  // truncated paths.
  if (n == 0 || n >= buffer.size()) return "";
  return folder_of(std::string(buffer.data(), n));
#elif defined(__linux__)
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  // readlink writes no terminating null, so the length must come from n.
  return folder_of(std::string(buffer.data(), static_cast<size_t>(n)));
#else
  return "";
#endif
}

std::string module_folder(const void* address) {
  std::string path;
#ifdef _WIN32
  HMODULE module = nullptr;
  // The module's reference count is left unchanged, so no FreeLibrary is owed.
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
  return folder_of(path);
}
