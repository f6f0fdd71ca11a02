// The engine's floor: the least GTK 4 + WebKitGTK program that shows the setup page, exactly as
// the terminal fills it at a first start, in a window. No application object, no menu, no
// handler, no user script. Prints the steps of its start and "loaded" when the page's first
// load has finished (loaded.h), and ends when its input closes. Options:
//   --same-path         render on the path the terminal would choose here, instead of GTK's and
//                       WebKit's defaults
//   --url URL           show URL instead of the setup page
//   --cache-model M     viewer, document-browser or web-browser (WebKit's default)
//   --memory-limit MB   memory-pressure settings for the web and network processes: this
//                       limit, checked every --poll S seconds (WebKit's default: 5)
//   --no-page-cache     no page kept alive for going back to it (WebKit keeps some by default)
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/shell_bench/loaded.h"
#include "core/files.h"
#include "core/gptr.h"
#include "shell/host/render.h"
#include "shell/term.h"

template <>
struct GFree<WebKitMemoryPressureSettings> {
  void operator()(WebKitMemoryPressureSettings* s) const { webkit_memory_pressure_settings_free(s); }
};

namespace {

bool running = true;

gboolean inputClosed(GIOChannel*, GIOCondition, gpointer) {
  running = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  printStep("main");
  bool samePath = false, pageCache = true;
  std::string url, cacheModel;
  double poll = 0;
  unsigned limitMb = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--same-path") samePath = true;
    else if (a == "--url") url = next, ++i;
    else if (a == "--cache-model") cacheModel = next, ++i;
    else if (a == "--memory-limit") limitMb = unsigned(std::atoi(next)), ++i;
    else if (a == "--poll") poll = std::atof(next), ++i;
    else if (a == "--no-page-cache") pageCache = false;
  }
  if (samePath) host::chooseRenderPath();
  gtk_init();
  printStep("gtk");
  GRef<WebKitWebContext> context;
  if (limitMb) {
    GPtr<WebKitMemoryPressureSettings> pressure(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), limitMb);
    if (poll > 0) webkit_memory_pressure_settings_set_poll_interval(pressure.get(), poll);
    webkit_network_session_set_memory_pressure_settings(pressure.get());
    context = GRef<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure.get(), nullptr)));
  }
  WebKitWebContext* ctx = context ? context.get() : webkit_web_context_get_default();
  if (cacheModel == "viewer") webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (cacheModel == "document-browser") webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  std::string page = Term::fill(Term::setupHtml, Term::js(""), Term::js(""), T::version());
  GtkWidget* win = gtk_window_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  if (samePath) host::applyRender(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  if (!pageCache) webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
  g_signal_connect(view, "load-changed", G_CALLBACK(printLoaded), nullptr);
  gtk_window_set_child(GTK_WINDOW(win), view);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  printStep("window");
  if (url.empty())
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  else
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_window_present(GTK_WINDOW(win));
  printStep("asked");
  GPtr<GIOChannel> in(g_io_channel_unix_new(STDIN_FILENO));
  g_io_add_watch(in.get(), GIOCondition(G_IO_HUP | G_IO_IN | G_IO_ERR), inputClosed, nullptr);
  while (running) g_main_context_iteration(nullptr, TRUE);
  return 0;
}
