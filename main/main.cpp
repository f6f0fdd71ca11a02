// The program entry. Reads no command line; the update server and the rest of its settings are
// fixed when the program is built. Of the environment it reads only what the platform asks of
// every program (display, locale, XDG folders, the user's rendering overrides) and the report
// path an update's installer hands to a new version (main/report.h).
#include <glib.h>

#include "main/compose.h"
#include "main/end.h"

int main() {
  g_set_prgname("lumavesta");
  endProgram(runTerminal({}));
}
