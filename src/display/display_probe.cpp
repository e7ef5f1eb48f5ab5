/*
 * Finds out whether a window can open by really connecting to the display server and closing
 * again, since a set variable does not prove that a server answers. The environment picks one
 * server, Wayland or X; when that one fails, the answer is false without trying the other, and
 * reason is filled in.
 */
#include "display/display_probe.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__) || (defined(__unix__) && !defined(__APPLE__))
#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return v && *v ? v : nullptr;
}

bool x_display_opens(const char* name) {
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

bool wayland_socket_connects(const char* name) {
  std::string path = name;
  // A relative name is joined to the runtime folder: wayland-0 under /run/user/1000 becomes
  // /run/user/1000/wayland-0.
  if (path[0] != '/') {
    const char* runtime = env("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    path = std::string(runtime) + "/" + name;
  }
  sockaddr_un address = {};
  // Equality is refused too, because the copy below includes the terminating null.
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool display_available(std::string* reason) {
  const char* x_name = env("DISPLAY");
  const char* wayland_name = env("WAYLAND_DISPLAY");
  const char* platform = env("QT_QPA_PLATFORM");
  // The substring test also accepts values such as wayland-egl. Without WAYLAND_DISPLAY the X test
  // below decides.
  if (platform && std::strstr(platform, "wayland") && wayland_name) {
    if (wayland_socket_connects(wayland_name)) return true;
    *reason = std::string("the Wayland display '") + wayland_name + "' cannot be reached";
    return false;
  }
  if (x_name) {
    if (x_display_opens(x_name)) return true;
    *reason = std::string("the X display '") + x_name + "' cannot be opened";
    return false;
  }
  *reason = wayland_name ? "no X display (DISPLAY is unset) and QT_QPA_PLATFORM does not ask for Wayland"
                         : "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
  return false;
}

#else

// Windows and macOS always have their window system.
bool display_available(std::string*) { return true; }

#endif
