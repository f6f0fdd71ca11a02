// The program entry. Reads no command line; the update server and the rest of its settings are
// fixed when the program is built. Of the environment it reads only what the platform asks of
// every program (display, locale, XDG folders, the user's rendering overrides), the report path
// an update's installer hands to a new version (updater/rollback.h), and whether the bundle's kiosk
// launcher started it, which only changes how its window covers the screen.
#include <glib.h>

#include <utility>

#include "core/end.h"
#include "main/compose.h"

int main() {
  g_set_prgname("lumavesta");
  int status = 0;
  {
    // Torn down before the end, so that a leak check at the end sees what it left.
    Program::Options opts;  // the built-in update settings
    opts.kiosk = kioskSession();
    Program terminal(std::move(opts));
    status = terminal.run();
  }
  endProgram(status);
}
