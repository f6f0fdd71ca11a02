#pragma once
// Whether the machine is worked by touch alone, which turns the on-screen keyboard on by default.
//
// Threads: main thread only.
#include <gdk/gdk.h>

namespace host {

// Whether the machine has a touch screen and no keyboard (the display's default seat).
bool touchOnly(GdkDisplay* display);

}  // namespace host
