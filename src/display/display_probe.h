#pragma once
#include <string>

// Whether windows can be opened here. On Linux the window back end aborts the
// process when it cannot reach a display, so the display is opened once
// first: an X display through DISPLAY, or a Wayland socket through
// WAYLAND_DISPLAY when QT_QPA_PLATFORM asks for Wayland. When there is none,
// reason says why.
bool display_available(std::string* reason);
