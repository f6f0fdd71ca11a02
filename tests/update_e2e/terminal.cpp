// lv-update-terminal: the terminal exactly as the program entry composes it (Program), but
// with its update server and schedule taken from the environment, so that the end-to-end update
// test needs no special build. The test puts it into a bundle as bin/lumavesta.
//
//   LV_TEST_UPDATE_BASE    update server base address (required)
//   LV_TEST_UPDATE_CA      CA file that the update server's certificate is checked against
//   LV_TEST_UPDATE_FIRST   seconds before the first check (default 1)
//   LV_TEST_UPDATE_PERIOD  seconds between checks (default 600)
//   LV_TEST_UPDATE_REPORT  seconds the installer waits for the new version's report (default 90)
//   LV_TEST_UPDATE_UP      seconds a new version stays up before it reports (default 30)
//   LV_TEST_UPDATE_STALL   seconds without progress after which a download fails (default 600)
//   LV_TEST_UPDATE_BACKOFF seconds the first download after a failed one waits (default 1800)
//   LV_TEST_QUIT_AFTER     seconds after the start at which the program is asked to quit, as by
//                          Ctrl+Q (default: never)
//   LV_TEST_CRASH_AFTER    seconds after the start at which the program aborts (default: never)
//   LV_TEST_NOTICES        file: every update notice that appears is recorded there as one JSON
//                          line {"title", "text", "buttons", "modal", "transient"}, and its
//                          button is pressed half a second later, as a user would
//   LV_TEST_NOTICE_QUIT    1: half a second after a notice appears the program is asked to quit
//                          instead, as by a person who closes the terminal while it stands
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/gptr.h"
#include "main/compose.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The notice's button, found by its response as the host added it.
GtkWidget* button(GtkDialog* d) { return gtk_dialog_get_widget_for_response(d, 0); }

void record(GtkMessageDialog* d, const std::string& file) {
  gchar* rawTitle = nullptr;
  gchar* rawText = nullptr;
  g_object_get(d, "text", &rawTitle, "secondary-text", &rawText, nullptr);
  GPtr<gchar> title(rawTitle), text(rawText);
  nlohmann::json buttons = nlohmann::json::array();
  GtkWidget* b = button(GTK_DIALOG(d));
  for (GtkWidget* c = b ? gtk_widget_get_first_child(gtk_widget_get_parent(b)) : nullptr; c;
       c = gtk_widget_get_next_sibling(c))
    if (GTK_IS_BUTTON(c) && gtk_button_get_label(GTK_BUTTON(c))) buttons.push_back(gtk_button_get_label(GTK_BUTTON(c)));
  nlohmann::json j = {{"title", title ? title.get() : ""},
                      {"text", text ? text.get() : ""},
                      {"buttons", buttons},
                      {"modal", bool(gtk_window_get_modal(GTK_WINDOW(d)))},
                      {"transient", gtk_window_get_transient_for(GTK_WINDOW(d)) != nullptr}};
  std::ofstream(file, std::ios::app) << j.dump() << "\n";
}

bool quitAtNotice = false;

// Main context, every 100 ms: a message dialog not seen before is recorded, and its button is
// pressed half a second later (or the program asked to quit).
gboolean watch(gpointer file) {
  GListModel* tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
    auto w = GRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(tops, i)));
    if (!GTK_IS_MESSAGE_DIALOG(w.get()) || !gtk_widget_get_visible(GTK_WIDGET(w.get())) ||
        g_object_get_data(w.get(), "lv-seen"))
      continue;
    g_object_set_data(w.get(), "lv-seen", GINT_TO_POINTER(1));
    record(GTK_MESSAGE_DIALOG(w.get()), *static_cast<std::string*>(file));
    g_timeout_add_once(
        500,
        [](gpointer p) {
          auto d = GRef<GObject>::adopt(G_OBJECT(p));
          if (GApplication* app = g_application_get_default(); quitAtNotice && app) {
            g_application_quit(app);
            return;
          }
          if (GtkWidget* b = button(GTK_DIALOG(d.get())); b && gtk_widget_get_visible(GTK_WIDGET(d.get())))
            gtk_widget_activate(b);
        },
        g_object_ref(w.get()));
  }
  return G_SOURCE_CONTINUE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

int main() {
  g_set_prgname("lumavesta");
  Updater::Options opts;
  opts.base = env("LV_TEST_UPDATE_BASE");
  if (opts.base.empty()) {
    std::fprintf(stderr, "lv-update-terminal: LV_TEST_UPDATE_BASE is not set\n");
    return 2;
  }
  opts.caFile = env("LV_TEST_UPDATE_CA");
  opts.firstWait = std::chrono::seconds(std::atoi(env("LV_TEST_UPDATE_FIRST", "1").c_str()));
  opts.period = std::chrono::seconds(std::atoi(env("LV_TEST_UPDATE_PERIOD", "600").c_str()));
  opts.reportWait = std::atoi(env("LV_TEST_UPDATE_REPORT", "90").c_str());
  opts.up = std::atoi(env("LV_TEST_UPDATE_UP", "30").c_str());
  opts.stall = std::atol(env("LV_TEST_UPDATE_STALL", "600").c_str());
  opts.backoff = std::chrono::seconds(std::atol(env("LV_TEST_UPDATE_BACKOFF", "1800").c_str()));
  static std::string notices = env("LV_TEST_NOTICES");
  quitAtNotice = env("LV_TEST_NOTICE_QUIT") == "1";
  if (!notices.empty()) g_timeout_add(100, watch, &notices);
  if (const int s = std::atoi(env("LV_TEST_QUIT_AFTER", "0").c_str()); s > 0)
    g_timeout_add_seconds(static_cast<guint>(s), [](gpointer) {
      if (GApplication* app = g_application_get_default()) g_application_quit(app);
      return G_SOURCE_REMOVE;
    }, nullptr);
  if (const int s = std::atoi(env("LV_TEST_CRASH_AFTER", "0").c_str()); s > 0)
    g_timeout_add_seconds(static_cast<guint>(s), [](gpointer) -> gboolean { std::abort(); }, nullptr);
  Program::Options composed;
  composed.updater = std::move(opts);
  Program terminal(std::move(composed));
  return terminal.run();
}
