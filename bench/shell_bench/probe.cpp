// The terminal as the program entry composes it (Program in main/compose.h: application id,
// GtkHost, Term, the self-updater), with one addition for measuring: the steps of its start and
// "loaded" when the view's first load has finished are printed (loaded.h). Ends when its input
// closes.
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

// The application's own handlers of these run first ("startup": GTK is set up) or next
// ("activate": connected here before the host's).
void onStartup(GApplication*, gpointer) { printStep("gtk"); }
void onActivate(GApplication*, gpointer) { printStep("activate"); }
void onWindow(GtkApplication*, GtkWindow*, gpointer) { printStep("window"); }

}  // namespace

int main() {
  printStep("main");
  g_set_prgname("lumavesta");
  // Made at the end of start-up, while the first page is still on its way.
  host::Connection loaded;
  Program::Options opts;  // as the program, with the built-in update settings
  opts.started = [&loaded](host::GtkHost& host) {
    printStep("asked");
    if (host.view()) loaded = host::Connection(host.view(), "load-changed", G_CALLBACK(printLoaded), nullptr);
  };
  Program terminal(std::move(opts));
  printStep("composed");
  g_signal_connect(terminal.app(), "startup", G_CALLBACK(onStartup), nullptr);
  g_signal_connect(terminal.app(), "activate", G_CALLBACK(onActivate), nullptr);
  g_signal_connect(terminal.app(), "window-added", G_CALLBACK(onWindow), nullptr);
  GPtr<GIOChannel> in(g_io_channel_unix_new(STDIN_FILENO));
  g_io_add_watch(in.get(), GIOCondition(G_IO_HUP | G_IO_IN | G_IO_ERR), inputClosed, terminal.app());
  return terminal.run();
}
