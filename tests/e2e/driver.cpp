// lv-e2e-terminal: the terminal as the program entry composes it (Program in main/compose.h:
// the application with the terminal's id, GtkHost, Term with the real discovery and check),
// without the self-updater, plus a control channel so that a test can look into the real
// window. It ends the way the program does (endProgram).
//
// Control channel: one command per line on stdin, one answer per line on stdout, in order:
// "ok <json>" or "err <text>". Commands:
//   js CODE         evaluates CODE in the page; answers its value as JSON (null when none)
//   state           {"url", "loading", "title", "width", "height", "menubar", "zoom", "fullscreen",
//                   "xid", "responsive": whether the engine finds the page's process answering}
//   menu            the menu bar: [{"label", "items": [{"label", "action", "accels": [...], "shown"}, ...]}, ...];
//                   a separator between sections is an item {"separator": true}
//   action NAME     activates the application action NAME (e.g. "setup", "quit", "copy")
//   reload          reloads the view
//   crash           ends the view's content process
//   dialogs         the open message dialogs: [{"title", "text", "buttons": [...], "labels": [every
//                   shown label's text, the title bar's too], "modal",
//                   "transient", "buttonHeight": the last button's height in pixels, and
//                   "entry": its text field's text, when it has one}]
//   windows         every shown window but the terminal's own: [{"type", "title"}]
//   respond N       answers the open message dialog with response N
//   close           asks the window to close, as its title bar's close button does
//   keys            the on-screen keyboard: {"on", "shown", "height", "smallest": the lowest key's
//                   {"label", "name", "height"}, "view": the view's height,
//                   "left", "top": the view's top left corner in the window, "xid"}
//   press LABEL     clicks the on-screen keyboard's key that reads LABEL (or is named space,
//                   shift, back or close), as a tap on it does
//   windows         every shown window: [{"type", "name", "title", "main", "buttons": [labels]}]
//   click LABEL     clicks the shown button that reads LABEL in a window other than the main one
//                   (a dialog's), as a tap on it does
//   dismiss         asks every shown window other than the main one to close (Escape, a title
//                   bar's close button)
//   where LABEL     where the shown widget that reads LABEL (a menu title or entry) has its
//                   centre, in pixels from the window's top left corner, and the height of
//                   the menu bar title or menu entry it stands in: {"x", "y", "h", "xid"}
// End of input quits the program.
//
// LUMAVESTA_KIOSK=1 in the environment makes it the kiosk session's terminal, as for the program.
// LV_TEST_TIME_SCALE=F in the environment runs the shell's timers (the pauses between the
// tries to reopen a saved address) F times as long, e.g. 0.4; page load time-outs stay.
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/end.h"
#include "core/gptr.h"
#include "main/compose.h"
#include "shell/host/gtk_host.h"
#include "shell/host/keyboard.h"

namespace {

using nlohmann::json;

void answer(bool ok, const std::string& text) {
  std::string line = (ok ? "ok " : "err ") + text;
  for (auto& c : line)
    if (c == '\n') c = ' ';
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
void ok(const json& value) { answer(true, value.dump(-1, ' ', false, json::error_handler_t::replace)); }
void fail(const std::string& text) { answer(false, text); }

// A text attribute of a menu item; absent when the item has none.
std::optional<std::string> attribute(GMenuModel* model, int i, const char* name) {
  gchar* raw = nullptr;
  if (!g_menu_model_get_item_attribute(model, i, name, "s", &raw)) return std::nullopt;
  GPtr<gchar> owned(raw);
  return std::string(raw);
}

json menuJson(GtkApplication* app, GMenuModel* model) {
  json items = json::array();
  int n = g_menu_model_get_n_items(model);
  for (int i = 0; i < n; ++i) {
    if (auto section = GRef<GMenuModel>::adopt(g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION))) {
      if (!items.empty()) items.push_back({{"separator", true}});
      for (auto& it : menuJson(app, section.get())) items.push_back(it);
      continue;
    }
    json item = json::object();
    if (auto label = attribute(model, i, G_MENU_ATTRIBUTE_LABEL)) item["label"] = *label;
    if (auto action = attribute(model, i, G_MENU_ATTRIBUTE_ACTION)) {
      item["action"] = *action;
      json accels = json::array();
      GPtr<gchar*> list(gtk_application_get_accels_for_action(app, action->c_str()));
      for (gchar** a = list.get(); a && *a; ++a) accels.push_back(*a);
      item["accels"] = accels;
      // A key the menu shows without being the application's: it reaches the page first.
      if (auto shown = attribute(model, i, "accel")) item["shown"] = *shown;
    }
    if (auto sub = GRef<GMenuModel>::adopt(g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU)))
      item["items"] = menuJson(app, sub.get());
    items.push_back(item);
  }
  return items;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkMessageDialog* openDialog() {
  GListModel* tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
    auto w = GRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(tops, i)));
    if (GTK_IS_MESSAGE_DIALOG(w.get()) && gtk_widget_get_visible(GTK_WIDGET(w.get())))
      return GTK_MESSAGE_DIALOG(w.get());  // kept alive by GTK while it is shown
  }
  return nullptr;
}

// The first text field below w; null when none.
GtkWidget* findEntry(GtkWidget* w) {
  if (GTK_IS_ENTRY(w)) return w;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
    if (GtkWidget* found = findEntry(c)) return found;
  return nullptr;
}

// The texts of the shown labels below w, title bar included, in the widget tree's order.
void shownLabels(GtkWidget* w, json& out) {
  if (!gtk_widget_get_mapped(w)) return;
  if (GTK_IS_LABEL(w) && *gtk_label_get_text(GTK_LABEL(w))) out.push_back(gtk_label_get_text(GTK_LABEL(w)));
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) shownLabels(c, out);
}

json dialogJson(GtkMessageDialog* d) {
  gchar* rawTitle = nullptr;
  gchar* rawText = nullptr;
  g_object_get(d, "text", &rawTitle, "secondary-text", &rawText, nullptr);
  GPtr<gchar> title(rawTitle), text(rawText);
  json buttons = json::array();
  int buttonHeight = 0;
  // The buttons are the children of the dialog's action area, in order.
  GtkWidget* box = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0);
  if (!box) box = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  if (box) box = gtk_widget_get_parent(box);
  for (GtkWidget* b = box ? gtk_widget_get_first_child(box) : nullptr; b; b = gtk_widget_get_next_sibling(b))
    if (GTK_IS_BUTTON(b) && gtk_button_get_label(GTK_BUTTON(b))) {
      buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
      buttonHeight = gtk_widget_get_height(b);
    }
  json out = {{"title", title ? title.get() : ""}, {"text", text ? text.get() : ""}, {"buttons", buttons},
              {"modal", bool(gtk_window_get_modal(GTK_WINDOW(d)))},
              {"transient", gtk_window_get_transient_for(GTK_WINDOW(d)) != nullptr},
              {"buttonHeight", buttonHeight}};
  if (GtkWidget* entry = findEntry(GTK_WIDGET(d))) out["entry"] = gtk_editable_get_text(GTK_EDITABLE(entry));
  json labels = json::array();
  shownLabels(GTK_WIDGET(d), labels);
  out["labels"] = labels;
  return out;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The shown widget, below w, that reads label (menu entries are labels inside popovers, which
// are children of the menu bar in the widget tree).
GtkWidget* findLabel(GtkWidget* w, const std::string& label) {
  if (!gtk_widget_get_mapped(w)) return nullptr;
  if (GTK_IS_LABEL(w) && label == gtk_label_get_text(GTK_LABEL(w))) return w;
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
    if (GtkWidget* found = findLabel(c, label)) return found;
  return nullptr;
}

// The centre of w in the coordinates of the window's own surface: through w's native (the
// window, or a popover's surface placed relative to its parent).
std::optional<std::pair<double, double>> centre(GtkWidget* w) {
  GtkNative* native = gtk_widget_get_native(w);
  graphene_point_t in = GRAPHENE_POINT_INIT(float(gtk_widget_get_width(w)) / 2, float(gtk_widget_get_height(w)) / 2);
  graphene_point_t out;
  if (!native || !gtk_widget_compute_point(w, GTK_WIDGET(native), &in, &out)) return std::nullopt;
  double sx = 0, sy = 0;
  gtk_native_get_surface_transform(native, &sx, &sy);
  double x = out.x + sx, y = out.y + sy;
  for (GdkSurface* s = gtk_native_get_surface(native); s && GDK_IS_POPUP(s); s = gdk_popup_get_parent(GDK_POPUP(s))) {
    x += gdk_popup_get_position_x(GDK_POPUP(s));
    y += gdk_popup_get_position_y(GDK_POPUP(s));
  }
  return std::make_pair(x, y);
}

// The window's X11 window, for tools that send real input through the X server; 0 elsewhere.
unsigned long xid(GtkWindow* win) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(win));
  return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

// The shown buttons below w, with the text they read.
void buttons(GtkWidget* w, std::vector<std::pair<GtkButton*, std::string>>& out) {
  if (!gtk_widget_get_mapped(w)) return;
  if (GTK_IS_BUTTON(w)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(w));
    if (label) out.emplace_back(GTK_BUTTON(w), label);
    return;
  }
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) buttons(c, out);
}

// The shown top-level windows (GTK keeps each alive while it is shown).
std::vector<GtkWindow*> shownWindows() {
  std::vector<GtkWindow*> out;
  GListModel* tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
    auto w = GRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(tops, i)));
    if (GTK_IS_WINDOW(w.get()) && gtk_widget_get_visible(GTK_WIDGET(w.get()))) out.push_back(GTK_WINDOW(w.get()));
  }
  return out;
}

class Control {
 public:
  Control(GtkApplication* app, host::GtkHost& host) : app_(app), host_(host) {
    channel_.reset(g_io_channel_unix_new(STDIN_FILENO));
    g_io_channel_set_encoding(channel_.get(), nullptr, nullptr);  // bytes; the page's JS is UTF-8 anyway
    watch_ = g_io_add_watch(channel_.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &Control::readable, this);
  }
  ~Control() {
    if (watch_) g_source_remove(watch_);
  }

 private:
  static gboolean readable(GIOChannel* ch, GIOCondition, gpointer p) {
    auto* self = static_cast<Control*>(p);
    gchar* raw = nullptr;
    gsize len = 0;
    GIOStatus st = g_io_channel_read_line(ch, &raw, &len, nullptr, nullptr);
    GPtr<gchar> owned(raw);
    if (st != G_IO_STATUS_NORMAL) {
      if (st == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
      self->watch_ = 0;
      g_application_quit(G_APPLICATION(self->app_));  // the test has gone
      return G_SOURCE_REMOVE;
    }
    std::string line(raw, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    try {
      self->run(line);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    return G_SOURCE_CONTINUE;
  }

  void run(const std::string& line) {
    auto space = line.find(' ');
    std::string cmd = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    WebKitWebView* view = host_.view();
    GtkWindow* win = host_.window();
    if (cmd == "action") {
      if (!g_action_group_has_action(G_ACTION_GROUP(app_), arg.c_str())) return fail("no action " + arg);
      ok(nullptr);  // answered first: "quit" ends the program
      g_action_group_activate_action(G_ACTION_GROUP(app_), arg.c_str(), nullptr);
      return;
    }
    if (cmd == "menu") {
      GMenuModel* bar = gtk_application_get_menubar(app_);
      return bar ? ok(menuJson(app_, bar)) : fail("no menu bar");
    }
    if (!view || !win) return fail("no window");
    if (cmd == "js") {
      webkit_web_view_evaluate_javascript(view, arg.c_str(), -1, nullptr, nullptr, nullptr, &Control::evaluated,
                                          nullptr);
    } else if (cmd == "state") {
      const char* uri = webkit_web_view_get_uri(view);
      const char* title = gtk_window_get_title(win);
      ok({{"url", uri ? uri : ""},
          {"loading", bool(webkit_web_view_is_loading(view))},
          {"title", title ? title : ""},
          {"width", gtk_widget_get_width(GTK_WIDGET(win))},
          {"height", gtk_widget_get_height(GTK_WIDGET(win))},
          {"visible", bool(gtk_widget_get_visible(GTK_WIDGET(win)))},
          {"menubar", bool(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(win)))},
          {"zoom", webkit_web_view_get_zoom_level(view)},
          {"fullscreen", bool(gtk_window_is_fullscreen(win))},
          {"xid", xid(win)},
          {"responsive", bool(webkit_web_view_get_is_web_process_responsive(view))}});
    } else if (cmd == "where") {
      GtkWidget* w = findLabel(GTK_WIDGET(win), arg);
      auto at = w ? centre(w) : std::nullopt;
      if (!at) return fail("no shown widget reads " + arg);
      // The row it stands in: a menu bar title or a menu's entry.
      int h = gtk_widget_get_height(w);
      for (GtkWidget* up = w; up; up = gtk_widget_get_parent(up)) {
        const char* css = gtk_widget_get_css_name(up);
        if (css && (std::string(css) == "item" || std::string(css) == "modelbutton")) {
          h = gtk_widget_get_height(up);
          break;
        }
      }
      ok({{"x", int(at->first)}, {"y", int(at->second)}, {"h", h}, {"xid", xid(win)}});
    } else if (cmd == "windows") {
      json all = json::array();
      for (GtkWindow* w : shownWindows()) {
        std::vector<std::pair<GtkButton*, std::string>> bs;
        buttons(GTK_WIDGET(w), bs);
        json labels = json::array();
        for (auto& b : bs) labels.push_back(b.second);
        const char* title = gtk_window_get_title(w);
        all.push_back({{"type", G_OBJECT_TYPE_NAME(w)}, {"name", gtk_widget_get_name(GTK_WIDGET(w))},
                       {"title", title ? title : ""}, {"main", w == win}, {"buttons", labels}});
      }
      ok(all);
    } else if (cmd == "click") {
      for (GtkWindow* w : shownWindows()) {
        if (w == win) continue;
        std::vector<std::pair<GtkButton*, std::string>> bs;
        buttons(GTK_WIDGET(w), bs);
        for (auto& b : bs)
          if (b.second == arg && gtk_widget_is_sensitive(GTK_WIDGET(b.first))) {
            ok(nullptr);  // answered first: the click may end a nested loop the page waits in
            g_signal_emit_by_name(b.first, "clicked");
            return;
          }
      }
      fail("no shown dialog button " + arg);
    } else if (cmd == "dismiss") {
      ok(nullptr);
      for (GtkWindow* w : shownWindows())
        if (w != win) gtk_window_close(w);
    } else if (cmd == "close") {
      gtk_window_close(win);  // as the title bar's close button asks
      ok(nullptr);
    } else if (cmd == "keys") {
      host::Keyboard* k = host_.keyboard();
      if (!k) return fail("no keyboard");
      graphene_point_t at = GRAPHENE_POINT_INIT(0, 0), in;
      if (!gtk_widget_compute_point(GTK_WIDGET(view), GTK_WIDGET(win), &at, &in)) return fail("view not placed");
      double sx = 0, sy = 0;
      gtk_native_get_surface_transform(GTK_NATIVE(win), &sx, &sy);
      // The key drawn lowest (ties: the first in the layout).
      json smallest = nullptr;
      for (GtkWidget* c = gtk_widget_get_first_child(k->widget()); c; c = gtk_widget_get_next_sibling(c)) {
        if (!GTK_IS_BUTTON(c)) continue;
        const int h = gtk_widget_get_height(c);
        if (smallest.is_null() || h < smallest["height"].get<int>()) {
          const char* label = gtk_button_get_label(GTK_BUTTON(c));
          smallest = {{"label", label ? label : ""}, {"name", gtk_widget_get_name(c)}, {"height", h}};
        }
      }
      ok({{"on", k->on()},
          {"shown", k->shown()},
          {"height", gtk_widget_get_height(k->widget())},
          {"smallest", smallest},
          {"view", gtk_widget_get_height(GTK_WIDGET(view))},
          {"left", int(in.x + sx)},
          {"top", int(in.y + sy)},
          {"xid", xid(win)}});
    } else if (cmd == "press") {
      host::Keyboard* k = host_.keyboard();
      GtkButton* b = k ? k->key(arg) : nullptr;
      if (!b || !gtk_widget_is_drawable(GTK_WIDGET(b))) return fail("no shown key " + arg);
      // What a click or tap ends in (activating it instead would wait for a key's release).
      g_signal_emit_by_name(b, "clicked");
      ok(nullptr);
    } else if (cmd == "reload") {
      webkit_web_view_reload(view);
      ok(nullptr);
    } else if (cmd == "crash") {
      webkit_web_view_terminate_web_process(view);
      ok(nullptr);
    } else if (cmd == "dialogs") {
      json all = json::array();
      if (GtkMessageDialog* d = openDialog()) all.push_back(dialogJson(d));
      ok(all);
    } else if (cmd == "respond") {
      GtkMessageDialog* d = openDialog();
      if (!d) return fail("no dialog");
      ok(nullptr);
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_dialog_response(GTK_DIALOG(d), std::stoi(arg));
      G_GNUC_END_IGNORE_DEPRECATIONS
    } else {
      fail("unknown command " + cmd);
    }
  }

  static void evaluated(GObject* source, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    auto value = GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
    GPtr<GError> error(raw);
    if (!value) return fail(error ? error->message : "no value");
    GPtr<gchar> text(jsc_value_to_json(value.get(), 0));
    answer(true, text ? text.get() : "null");
  }

  GtkApplication* app_;
  host::GtkHost& host_;
  GPtr<GIOChannel> channel_;
  guint watch_ = 0;
};

}  // namespace

int main() {
  g_set_prgname("lumavesta");
  int status = 0;
  {
    // The kiosk session as the program entry reads it (its window and keyboard); the real
    // discovery and check; no updater in tests.
    Program::Options opts;
    opts.kiosk = kioskSession();
    opts.updater.reset();
    Program terminal(std::move(opts));
    if (const char* scale = std::getenv("LV_TEST_TIME_SCALE")) {
      const double f = std::strtod(scale, nullptr);
      if (std::isfinite(f) && f > 0) terminal.host().scaleTimers(f);
    }
    Control control(terminal.app(), terminal.host());
    status = terminal.run();
  }
  endProgram(status);
}
