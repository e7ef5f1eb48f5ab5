/*
 * Builds one table of library function pointers per image library and returns a pointer to it, or
 * null with a message. Depending on the build, opened_library and PHASE_FIND_CALL look each
 * function up by name or take its address; both variants offer the same constructor and error(),
 * so open_calls is written once. Each public function keeps its result in a local static, so a
 * failed load is kept too and gives the same message on later calls.
 */
#include "io/image_libraries.h"

// The build names the shared libraries where it can read their sonames;
// otherwise they are linked, and each call is the linked function.
#if defined(PHASE_TIFF_SONAME) && defined(PHASE_PNG_SONAME)
#include <dlfcn.h>
#define PHASE_OPENS_IMAGE_LIBRARIES 1
#endif

namespace {

template <class Calls>
struct loaded_calls {
  Calls calls{};
  std::string error;  // empty where every call was found
};

#ifdef PHASE_OPENS_IMAGE_LIBRARIES
// A library opened by its soname for the life of the process, and its calls
// found by name.
class opened_library {
 public:
  explicit opened_library(const char* soname) : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      const char* text = dlerror();
      error_ = soname_ + " cannot be loaded: " + (text ? text : "dlopen failed");
    }
  }
  template <class Call>
  void find(Call* call, const char* name) {
    // Without a handle the pointers stay null and the load error stands.
    if (!handle_) return;
    void* address = dlsym(handle_, name);
    // Only the first missing name is reported; later lookups still run but leave the message
    // alone.
    if (!address && error_.empty()) error_ = soname_ + " has no " + name;
    *call = reinterpret_cast<Call>(address);
  }
  const std::string& error() const { return error_; }

 private:
  std::string soname_;
  void* handle_;
  std::string error_;
};
#define PHASE_FIND_CALL(name) library.find(&table.name, #name);
#else
// Linked: the table takes the functions themselves.
struct opened_library {
  explicit opened_library(const char*) {}
  std::string error() const { return std::string(); }
};
#define PHASE_FIND_CALL(name) table.name = &::name;
#endif

#ifndef PHASE_TIFF_SONAME
// Reached only in the linked variant, whose constructor ignores the name, so this text never goes
// to dlopen.
#define PHASE_TIFF_SONAME "libtiff"
#endif
#ifndef PHASE_PNG_SONAME
#define PHASE_PNG_SONAME "libpng"
#endif

void find_calls([[maybe_unused]] opened_library& library, tiff_calls& table) { PHASE_TIFF_CALLS(PHASE_FIND_CALL) }
void find_calls([[maybe_unused]] opened_library& library, png_calls& table) { PHASE_PNG_CALLS(PHASE_FIND_CALL) }
#ifdef PHASE_HAVE_GDAL
#ifndef PHASE_GDAL_SONAME
#define PHASE_GDAL_SONAME "libgdal"
#endif
void find_calls([[maybe_unused]] opened_library& library, gdal_calls& table) { PHASE_GDAL_CALLS(PHASE_FIND_CALL) }
#endif

template <class Calls>
loaded_calls<Calls> open_calls(const char* soname) {
  loaded_calls<Calls> result;
  // The object dies at the return, but nothing closes its handle, so the addresses copied into the
  // table stay valid.
  opened_library library(soname);
  find_calls(library, result.calls);
  result.error = library.error();
  return result;
}

template <class Calls>
const Calls* calls_of(const loaded_calls<Calls>& loaded, std::string* error) {
  if (loaded.error.empty()) return &loaded.calls;
  *error = loaded.error;
  return nullptr;
}

}  // namespace

const tiff_calls* tiff_library(std::string* error) {
  static const loaded_calls<tiff_calls> loaded = open_calls<tiff_calls>(PHASE_TIFF_SONAME);  // once, from any thread
  return calls_of(loaded, error);
}

const png_calls* png_library(std::string* error) {
  static const loaded_calls<png_calls> loaded = open_calls<png_calls>(PHASE_PNG_SONAME);
  return calls_of(loaded, error);
}

#ifdef PHASE_HAVE_GDAL
const gdal_calls* gdal_library(std::string* error) {
  static const loaded_calls<gdal_calls> loaded = [] {
    loaded_calls<gdal_calls> opened = open_calls<gdal_calls>(PHASE_GDAL_SONAME);
    // After a failed load some pointers may be null, so nothing is called through the table.
    // Running this inside the initialiser registers the drivers before a caller can see the table.
    if (opened.error.empty()) {
      opened.calls.GDALAllRegister();
      opened.calls.CPLPushErrorHandler(opened.calls.CPLQuietErrorHandler);
    }
    return opened;
  }();
  return calls_of(loaded, error);
}
#endif
