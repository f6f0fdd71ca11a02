#include "main/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/io.h"
#include "core/t.h"
#include "updater/updater.h"

namespace {

struct FirstPage {
  std::string path;
  int upSeconds = 0;
  bool committed = false;  // the view has a document
  bool shown = false;      // the view has been on the screen
  bool done = false;
  guint up = 0;            // the stay-up timer, once both hold
  ~FirstPage() {
    if (up) g_source_remove(up);
  }
};

void report(FirstPage* p) {
  if (p->done) return;
  p->done = true;
  io::Fd fd(::open(p->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) io::writeAll(fd.get(), T::version() + "\n");
}

void arm(FirstPage* p) {
  if (p->done || p->up || !p->committed || !p->shown) return;
  p->up = g_timeout_add_seconds(static_cast<guint>(std::max(p->upSeconds, 0)), [](gpointer d) {
    auto* page = static_cast<FirstPage*>(d);
    page->up = 0;
    report(page);
    return G_SOURCE_REMOVE;
  }, p);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* p = static_cast<FirstPage*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  p->committed = true;
  arm(p);
}

void onMap(GtkWidget*, gpointer data) {
  auto* p = static_cast<FirstPage*>(data);
  p->shown = true;
  arm(p);
}

void onShutdown(GApplication*, gpointer data) {
  auto* p = static_cast<FirstPage*>(data);
  if (p->shown) report(p);
}

}  // namespace

std::string takeReportPath() {
  const char* v = std::getenv(Updater::reportVariable);
  std::string path = v ? v : "";
  ::unsetenv(Updater::reportVariable);
  return path;
}

void reportWhenUp(host::GtkHost& host, const std::string& path, int upSeconds) {
  WebKitWebView* view = host.view();
  if (path.empty() || !view) return;
  GtkApplication* app = gtk_window_get_application(host.window());
  if (!app) return;
  // Owned by the application, which outlives the view: a window closed by the person ends the
  // view before the application's shutdown, where the report is still due. The view's handlers
  // go with the view.
  auto* p = new FirstPage{path, upSeconds};
  g_object_set_data_full(G_OBJECT(app), "lumavesta-first-page", p,
                         [](gpointer d) { delete static_cast<FirstPage*>(d); });
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), p);
  g_signal_connect(view, "map", G_CALLBACK(onMap), p);
  g_signal_connect(app, "shutdown", G_CALLBACK(onShutdown), p);
  if (gtk_widget_get_mapped(GTK_WIDGET(view))) onMap(GTK_WIDGET(view), p);
}
