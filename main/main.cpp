// The program entry. Reads no command line; the update server and the rest of its settings are
// fixed when the program is built. Of the environment it reads only what the platform asks of
// every program (display, locale, XDG folders, the user's rendering overrides), the report path
// an update's installer hands to a new version (updater/rollback.h), and whether the bundle's kiosk
// launcher started it, which only changes how its window covers the screen.
#include <glib.h>

#include <cstring>

#include "main/compose.h"
#include "core/end.h"

namespace {

// Set to "1" by the kiosk launcher for everything in its session, so that a terminal started
// there by an update's installer script is in the kiosk too.
constexpr char kioskVariable[] = "LUMAVESTA_KIOSK";

}  // namespace

int main() {
  g_set_prgname("lumavesta");
  const char* kiosk = g_getenv(kioskVariable);
  endProgram(runTerminal({}, kiosk && std::strcmp(kiosk, "1") == 0));
}
