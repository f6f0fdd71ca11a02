#pragma once
// The screen area a new window should cover. Kept apart from the host because the X11 headers
// it needs define macros (None, Status, Bool) that clash with ordinary C++ names.
// Main thread only.
#include <gtk/gtk.h>

#include <optional>

namespace host {

// The work area (without panels and docks) of the display's first monitor; its whole
// geometry when the windowing system tells no work area; absent with no display or monitor.
std::optional<GdkRectangle> workArea();

// Asks the window manager to maximize the window. On Wayland this waits until the window has
// drawn its first frame: weston configures a window that asks to be maximized before it is
// mapped with a size of 0 x 0 and then ends the connection (protocol error 71) because the
// window's size differs from it. Once mapped, it is given the output's size like everywhere else.
void maximize(GtkWindow* window);

}  // namespace host
