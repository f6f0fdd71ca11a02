#pragma once
// The screen area a new window should cover. Kept apart from the host because the X11 headers
// it needs define macros (None, Status, Bool) that clash with ordinary C++ names.
// Main thread only.
#include <gdk/gdk.h>

#include <optional>

namespace host {

// The work area (without panels and docks) of the display's first monitor; its whole
// geometry when the windowing system tells no work area; absent with no display or monitor.
std::optional<GdkRectangle> workArea();

}  // namespace host
