// The terminal exactly as main/compose.cpp composes it (application id, GtkHost, Term, the
// self-updater), with one addition for measuring: "loaded" is printed when the view's first
// load has finished. Ends when its input closes.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "core/gptr.h"
#include "shell/host/gtk_host.h"
#include "shell/host/render.h"
#include "shell/term.h"
#include "main/compose.h"

template <>
struct GFree<GIOChannel> {
  void operator()(GIOChannel* c) const { g_io_channel_unref(c); }
};

namespace {

// Forwards every event to the shell and watches the view once the shell has made it.
class Probe final : public host::Events {
 public:
  Probe(Term& term, host::GtkHost& host) : term_(term), host_(host) {}
  void started() override {
    term_.started();
    if (host_.view()) g_signal_connect(host_.view(), "load-changed", G_CALLBACK(&Probe::changed), nullptr);
  }
  void reopen() override { term_.reopen(); }
  void setup() override { term_.setup(); }
  void message(const std::string& b, const std::string& s) override { term_.message(b, s); }
  void loadFailed(int c, const std::string& d) override { term_.loadFailed(c, d); }
  void crashed() override { term_.crashed(); }
  void newWindow(const std::string& u) override { term_.newWindow(u); }
  void alert(const std::string& t, std::function<void()> d) override { term_.alert(t, std::move(d)); }
  void confirm(const std::string& t, std::function<void(bool)> d) override { term_.confirm(t, std::move(d)); }

 private:
  static void changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static bool once = false;
    if (event != WEBKIT_LOAD_FINISHED || once) return;
    once = true;
    std::printf("loaded\n");
    std::fflush(stdout);
  }
  Term& term_;
  host::GtkHost& host_;
};

gboolean inputClosed(GIOChannel*, GIOCondition, gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  g_set_prgname("lumavesta");
  host::chooseRenderPath();  // as the program entry does, before GTK starts
  auto app = GRef<GtkApplication>::adopt(gtk_application_new(settings::appId, G_APPLICATION_DEFAULT_FLAGS));
  host::GtkHost host(app.get());
  Term::Deps deps;
  deps.startUpdater = [&host] { startUpdater(host, {}); };
  Term term(host, std::move(deps));
  Probe probe(term, host);
  GPtr<GIOChannel> in(g_io_channel_unix_new(STDIN_FILENO));
  g_io_add_watch(in.get(), GIOCondition(G_IO_HUP | G_IO_IN | G_IO_ERR), inputClosed, app.get());
  return host.run(probe);
}
