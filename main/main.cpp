// The program entry. Reads no command line and no environment of its own: the update server
// and everything else are fixed when the program is built.
#include <glib.h>

#include "main/compose.h"
#include "main/end.h"

int main() {
  g_set_prgname("lumavesta");
  endProgram(runTerminal({}));
}
