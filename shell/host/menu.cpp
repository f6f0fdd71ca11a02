// The "Görünüm" menu after "Düzen", as desktop applications order it: reload, the three zoom
// entries, full screen and the on-screen keyboard. Reload and zoom are the shell's (they differ
// for the setup page and the level is kept), and so is the keyboard's on or off (kept too);
// full screen only concerns the window.
//
// Their keys go to the page first, as in a browser: a register's page may bind F5 or Ctrl+0
// itself. They are not the application's accelerators (which GTK runs before the view sees a
// key) but shortcuts of the window's bubble phase, which a key reaches only when the page did
// not handle it (the engine hands such a key back to the window). The menu shows each entry's
// first key.
#include "shell/host/gtk_host.h"
#include "shell/host/keyboard.h"

namespace host {
namespace {

constexpr char viewMenu[] = "Görünüm";

enum class ViewAction { reload, zoomIn, zoomOut, zoomReset, fullScreen, keyboard };

struct ViewEntry {
  const char* action;
  const char* label;
  const char* accels[3];  // null-terminated; none for an entry without a key
  ViewAction what;
};
// Sections: reload; the zoom entries; full screen and the keyboard.
constexpr ViewEntry reloadEntries[] = {
    {"reload", "Yeniden Yükle", {"<Control>r", "F5", nullptr}, ViewAction::reload},
};
constexpr ViewEntry zoomEntries[] = {
    {"zoom-in", "Yakınlaştır", {"<Control>plus", "<Control>equal", nullptr}, ViewAction::zoomIn},
    {"zoom-out", "Uzaklaştır", {"<Control>minus", nullptr, nullptr}, ViewAction::zoomOut},
    {"zoom-reset", "Gerçek Boyut", {"<Control>0", nullptr, nullptr}, ViewAction::zoomReset},
};
constexpr ViewEntry screenEntries[] = {
    {"fullscreen", "Tam Ekran", {"F11", nullptr, nullptr}, ViewAction::fullScreen},
    // A check entry: its state is whether the keyboard is on.
    {"keyboard", "Ekran Klavyesi", {nullptr, nullptr, nullptr}, ViewAction::keyboard},
};

template <size_t N>
const ViewEntry* find(const ViewEntry (&entries)[N], const std::string& name) {
  for (const auto& e : entries)
    if (name == e.action) return &e;
  return nullptr;
}

}  // namespace

void GtkHost::addViewMenu(GMenu* bar) {
  GtkApplication* app = app_.get();
  auto menu = GRef<GMenu>::adopt(g_menu_new());
  auto section = [&](const auto& entries) {
    auto part = GRef<GMenu>::adopt(g_menu_new());
    for (const ViewEntry& e : entries) {
      auto action = GRef<GSimpleAction>::adopt(
          e.what == ViewAction::keyboard ? g_simple_action_new_stateful(e.action, nullptr, g_variant_new_boolean(FALSE))
                                         : g_simple_action_new(e.action, nullptr));
      actionHandlers_.emplace_back(action.get(), "activate", G_CALLBACK(&GtkHost::onViewAction), this);
      g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
      const std::string detailed = std::string("app.") + e.action;
      auto item = GRef<GMenuItem>::adopt(g_menu_item_new(e.label, detailed.c_str()));
      if (e.accels[0]) g_menu_item_set_attribute(item.get(), "accel", "s", e.accels[0]);
      g_menu_append_item(part.get(), item.get());
      actions_.push_back(std::move(action));
    }
    g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(part.get()));
  };
  section(reloadEntries);
  section(zoomEntries);
  section(screenEntries);
  g_menu_append_submenu(bar, viewMenu, G_MENU_MODEL(menu.get()));
}

void GtkHost::addViewKeys(GtkWindow* window) {
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_BUBBLE);
  auto add = [&](const auto& entries) {
    for (const ViewEntry& e : entries) {
      const std::string detailed = std::string("app.") + e.action;
      for (const char* const* accel = e.accels; *accel; ++accel)
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                             gtk_shortcut_new(gtk_shortcut_trigger_parse_string(*accel),
                                                              gtk_named_action_new(detailed.c_str())));
    }
  };
  add(reloadEntries);
  add(zoomEntries);
  add(screenEntries);
  gtk_widget_add_controller(GTK_WIDGET(window), keys);  // the window owns it
}

void GtkHost::onViewAction(GSimpleAction* action, GVariant*, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  const std::string name = g_action_get_name(G_ACTION(action));
  const ViewEntry* e = find(reloadEntries, name);
  if (!e) e = find(zoomEntries, name);
  if (!e) e = find(screenEntries, name);
  if (!e) return;
  guarded([&] {
    switch (e->what) {
      case ViewAction::reload: self->events_->reloadPage(); break;
      case ViewAction::zoomIn: self->events_->zoom(+1); break;
      case ViewAction::zoomOut: self->events_->zoom(-1); break;
      case ViewAction::zoomReset: self->events_->zoom(0); break;
      case ViewAction::fullScreen: self->toggleFullScreen(); break;
      case ViewAction::keyboard: {
        GPtr<GVariant> state(g_action_get_state(G_ACTION(action)));
        self->events_->keyboard(!(state && g_variant_get_boolean(state.get())));
        break;
      }
    }
  });
}

void GtkHost::toggleFullScreen() {
  if (!window_) return;
  // The kiosk's window has nothing behind it to go back to.
  if (kiosk_) {
    gtk_window_fullscreen(window_.get());
    return;
  }
  if (gtk_window_is_fullscreen(window_.get()))
    gtk_window_unfullscreen(window_.get());
  else
    gtk_window_fullscreen(window_.get());
}

void GtkHost::setKeyboard(bool on) {
  keyboardOn_ = on;
  if (keyboard_) keyboard_->setOn(on);
  showKeyboardState();
}

void GtkHost::showKeyboardState() {
  const bool on = keyboard_ ? keyboard_->on() : keyboardOn_.value_or(false);
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_.get()), find(screenEntries, "keyboard")->action);
  if (G_IS_SIMPLE_ACTION(action)) g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(on));
}

void GtkHost::setZoom(double level) {
  if (view_) webkit_web_view_set_zoom_level(view_.get(), level);
}

}  // namespace host
