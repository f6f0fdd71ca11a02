/*
 * Judges by the default seat's capabilities at the moment of the call; no display or no seat gives
 * false.
 */
#include "shell/host/touch.h"

namespace host {

bool touchOnly(GdkDisplay* display) {
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  if (!seat) return false;
  const GdkSeatCapabilities caps = gdk_seat_get_capabilities(seat);
  return (caps & GDK_SEAT_CAPABILITY_TOUCH) && !(caps & GDK_SEAT_CAPABILITY_KEYBOARD);
}

}  // namespace host
