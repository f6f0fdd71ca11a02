// The terminal as the program entry composes it (Terminal in main/compose.h: application id,
// GtkHost, Term, the self-updater), with one addition for measuring: "loaded" is printed when
// the view's first load has finished. Ends when its input closes.
#include <gtk/gtk.h>
#include <unistd.h>

#include "bench/shell_bench/loaded.h"
#include "core/gptr.h"
#include "main/compose.h"
#include "shell/host/gtk_host.h"

namespace {

gboolean inputClosed(GIOChannel*, GIOCondition, gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  g_set_prgname("lumavesta");
  // Made at the end of start-up, while the first page is still on its way.
  host::Connection loaded;
  Terminal::Options opts;  // as the program, with the built-in update settings
  opts.started = [&loaded](host::GtkHost& host) {
    if (host.view()) loaded = host::Connection(host.view(), "load-changed", G_CALLBACK(printLoaded), nullptr);
  };
  Terminal terminal(std::move(opts));
  GPtr<GIOChannel> in(g_io_channel_unix_new(STDIN_FILENO));
  g_io_add_watch(in.get(), GIOCondition(G_IO_HUP | G_IO_IN | G_IO_ERR), inputClosed, terminal.app());
  return terminal.run();
}
