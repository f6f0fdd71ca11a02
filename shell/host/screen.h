#pragma once
// The screen area a new window should cover. Kept apart from the host because the X11 headers
// it needs define macros (None, Status, Bool) that clash with ordinary C++ names.
// Main thread only.
#include <gtk/gtk.h>

#include <optional>

#include "shell/host/gobject_holders.h"

namespace host {

// The work area (without panels and docks) of the display's first monitor; its whole
// geometry when the windowing system tells no work area; absent with no display or monitor.
std::optional<GdkRectangle> workArea();

// Asks the window manager to maximize the window. On Wayland this waits until the window has
// drawn its first frame: weston configures a window that asks to be maximized before it is
// mapped with a size of 0 x 0 and then ends the connection (protocol error 71) because the
// window's size differs from it. Once mapped, it is given the output's size like everywhere else.
// The wait ends with this object; the window must outlive it or destroy it when it goes.
class Maximizer {
 public:
  explicit Maximizer(GtkWindow* window);
  Maximizer(const Maximizer&) = delete;
  Maximizer& operator=(const Maximizer&) = delete;

 private:
  static void onMap(GtkWidget* window, gpointer self);
  static void onPainted(GdkFrameClock* clock, gpointer self);
  GtkWindow* window_;
  Connection map_;
  Connection painted_;
};

// The kiosk session's window: the whole output from its first frame on. No decoration (no title
// bar, close button or shadow margin), asked to be full screen before it is mapped, so that the
// compositor's first configure already gives it the output, and no way for a person to close it:
// the program only ends through its quit action, after which the session starts it again. The
// answer keeps the window open: hold it as long as the window lives.
[[nodiscard]] Connection fillOutput(GtkWindow* window);

}  // namespace host
