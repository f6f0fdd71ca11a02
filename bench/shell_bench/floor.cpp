// The engine's floor: the least GTK 4 + WebKitGTK program that shows the setup page, exactly as
// the terminal fills it at a first start, in a window. No application object, no menu, no
// handler, no user script. Prints "loaded" when the page's first load has finished, and ends
// when its input closes. With --same-path it renders on the path the terminal would choose
// here, instead of GTK's and WebKit's defaults.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

#include "bench/shell_bench/loaded.h"
#include "core/files.h"
#include "core/gptr.h"
#include "shell/host/render.h"
#include "shell/term.h"

namespace {

bool running = true;

gboolean inputClosed(GIOChannel*, GIOCondition, gpointer) {
  running = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool samePath = argc > 1 && std::string(argv[1]) == "--same-path";
  if (samePath) host::chooseRenderPath();
  gtk_init();
  std::string page = Term::fill(Term::setupHtml, Term::js(""), Term::js(""), T::version());
  GtkWidget* win = gtk_window_new();
  GtkWidget* view = webkit_web_view_new();
  if (samePath) host::applyRender(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  g_signal_connect(view, "load-changed", G_CALLBACK(printLoaded), nullptr);
  gtk_window_set_child(GTK_WINDOW(win), view);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  gtk_window_present(GTK_WINDOW(win));
  GPtr<GIOChannel> in(g_io_channel_unix_new(STDIN_FILENO));
  g_io_add_watch(in.get(), GIOCondition(G_IO_HUP | G_IO_IN | G_IO_ERR), inputClosed, nullptr);
  while (running) g_main_context_iteration(nullptr, TRUE);
  return 0;
}
