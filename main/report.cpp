#include "main/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/io.h"
#include "core/t.h"
#include "updater/updater.h"

namespace {

struct FirstPage {
  std::string path;
  bool committed = false;  // the load under way has content
  bool loaded = false;     // a page has finished loading with content
  bool done = false;
};

void maybeReport(WebKitWebView* view, FirstPage* p) {
  if (p->done || !p->loaded || !gtk_widget_get_mapped(GTK_WIDGET(view))) return;
  p->done = true;
  io::Fd fd(::open(p->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) io::writeAll(fd.get(), T::version() + "\n");
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* p = static_cast<FirstPage*>(data);
  // A load that fails before content arrives finishes too; only one that committed counts.
  if (event == WEBKIT_LOAD_STARTED) p->committed = false;
  if (event == WEBKIT_LOAD_COMMITTED) p->committed = true;
  if (event == WEBKIT_LOAD_FINISHED && p->committed) p->loaded = true;
  maybeReport(view, p);
}

void onMap(GtkWidget* view, gpointer data) { maybeReport(WEBKIT_WEB_VIEW(view), static_cast<FirstPage*>(data)); }

}  // namespace

std::string takeReportPath() {
  const char* v = std::getenv(Updater::reportVariable);
  std::string path = v ? v : "";
  ::unsetenv(Updater::reportVariable);
  return path;
}

void reportWhenUp(host::GtkHost& host, const std::string& path) {
  WebKitWebView* view = host.view();
  if (path.empty() || !view) return;
  // Owned by the view: the state and its two handlers go with it.
  auto* p = new FirstPage{path};
  g_object_set_data_full(G_OBJECT(view), "lumavesta-first-page", p,
                         [](gpointer d) { delete static_cast<FirstPage*>(d); });
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), p);
  g_signal_connect(view, "map", G_CALLBACK(onMap), p);
}
