#pragma once
// The window's look: its own colour, which the menu bar shares and which shows wherever the
// view does not cover it, and the on-screen keys that sit on it.
//
// Threads: main thread only.
#include <gtk/gtk.h>

#include "core/gptr.h"

namespace host {

// Styles window (and every window of its display that takes the same class); the answer must
// be held as long as the window lives.
GRef<GtkCssProvider> style(GtkWindow* window);

}  // namespace host
