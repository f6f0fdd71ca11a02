// The menus in the order desktop applications use: the application's, "Düzen", "Görünüm".
//
// The keys of the first two are the application's accelerators, which GTK runs before the view
// sees a key: settings, quit and the editing commands work whatever the page does. The keys of
// "Görünüm" go to the page first, as in a browser: a register's page may bind F5 or Ctrl+0
// itself. They are shortcuts of the window's bubble phase, which a key reaches only when the
// page did not handle it (the engine hands such a key back to the window), and the menu shows
// each entry's first key itself.
//
// Reload and zoom are the shell's (they differ for the setup page and the level is kept), and so
// is the keyboard's on or off (kept too); full screen only concerns the window.
#include "shell/host/menu.h"

#include <webkit/webkit.h>

#include <string>
#include <iterator>
#include <string_view>

namespace host {
namespace {

constexpr char appMenu[] = "Lumavesta";  // the application menu carries the program's name
constexpr char editMenu[] = "Düzen";
constexpr char viewMenu[] = "Görünüm";

// Who sees an entry's keys first.
enum class First { application, page };

struct Keys {
  First first;
  const char* list[3];  // null-terminated; none for an entry without a key
};

// on: the entry's check state before it was chosen (false for entries without one).
using Handler = void (*)(MenuTarget& target, bool on);

struct Entry {
  const char* menu;
  int section;  // entries of one section stand between separators
  const char* action;
  const char* label;
  Keys keys;
  Handler handler;
  bool check = false;  // a check entry, off at first
};

constexpr First app = First::application;
constexpr First page = First::page;

constexpr Entry entries[] = {
    {appMenu, 0, "setup", "Bağlantı Ayarı…", {app, {"<Control>comma"}},
     [](MenuTarget& t, bool) { t.events().setup(); }},
    {appMenu, 1, "quit", "Lumavesta'dan Çık", {app, {"<Control>q"}}, [](MenuTarget& t, bool) { t.quit(); }},

    {editMenu, 0, "cut", "Kes", {app, {"<Control>x"}},
     [](MenuTarget& t, bool) { t.edit(WEBKIT_EDITING_COMMAND_CUT); }},
    {editMenu, 0, "copy", "Kopyala", {app, {"<Control>c"}},
     [](MenuTarget& t, bool) { t.edit(WEBKIT_EDITING_COMMAND_COPY); }},
    {editMenu, 0, "paste", "Yapıştır", {app, {"<Control>v"}},
     [](MenuTarget& t, bool) { t.edit(WEBKIT_EDITING_COMMAND_PASTE); }},
    {editMenu, 0, "select-all", "Tümünü Seç", {app, {"<Control>a"}},
     [](MenuTarget& t, bool) { t.edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); }},

    {viewMenu, 0, "reload", "Yeniden Yükle", {page, {"<Control>r", "F5"}},
     [](MenuTarget& t, bool) { t.events().reloadPage(); }},
    {viewMenu, 1, "zoom-in", "Yakınlaştır", {page, {"<Control>plus", "<Control>equal"}},
     [](MenuTarget& t, bool) { t.events().zoom(+1); }},
    {viewMenu, 1, "zoom-out", "Uzaklaştır", {page, {"<Control>minus"}},
     [](MenuTarget& t, bool) { t.events().zoom(-1); }},
    {viewMenu, 1, "zoom-reset", "Gerçek Boyut", {page, {"<Control>0"}},
     [](MenuTarget& t, bool) { t.events().zoom(0); }},
    {viewMenu, 2, "fullscreen", "Tam Ekran", {page, {"F11"}}, [](MenuTarget& t, bool) { t.toggleFullScreen(); }},
    {viewMenu, 2, Menu::keyboardAction, "Ekran Klavyesi", {page, {}},
     [](MenuTarget& t, bool on) { t.events().keyboard(!on); }, true},
};

std::string detailed(const char* action) { return std::string("app.") + action; }

const Entry* find(std::string_view action) {
  for (const Entry& e : entries)
    if (action == e.action) return &e;
  return nullptr;
}

}  // namespace

void Menu::build() {
  if (built_) return;
  built_ = true;

  auto add = [&](const Entry& e, GMenu* into) {
    auto action = GRef<GSimpleAction>::adopt(
        e.check ? g_simple_action_new_stateful(e.action, nullptr, g_variant_new_boolean(FALSE))
                : g_simple_action_new(e.action, nullptr));
    handlers_.emplace_back(action.get(), "activate", G_CALLBACK(&Menu::onAction), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action.get()));
    actions_.push_back(std::move(action));

    auto item = GRef<GMenuItem>::adopt(g_menu_item_new(e.label, detailed(e.action).c_str()));
    if (e.keys.first == First::application)
      gtk_application_set_accels_for_action(app_, detailed(e.action).c_str(), e.keys.list);
    else if (e.keys.list[0])  // not the application's, so the menu would not show it by itself
      g_menu_item_set_attribute(item.get(), "accel", "s", e.keys.list[0]);
    g_menu_append_item(into, item.get());
  };

  auto bar = GRef<GMenu>::adopt(g_menu_new());
  const size_t count = std::size(entries);
  for (size_t i = 0; i < count;) {
    std::string_view title = entries[i].menu;
    size_t end = i;
    while (end < count && title == entries[end].menu) ++end;
    // A menu of one section needs no separators: its entries go into it directly.
    const bool sections = entries[end - 1].section != entries[i].section;
    auto menu = GRef<GMenu>::adopt(g_menu_new());
    while (i < end) {
      const int section = entries[i].section;
      auto part = sections ? GRef<GMenu>::adopt(g_menu_new()) : menu;
      for (; i < end && entries[i].section == section; ++i) add(entries[i], part.get());
      if (sections) g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(part.get()));
    }
    g_menu_append_submenu(bar.get(), entries[end - 1].menu, G_MENU_MODEL(menu.get()));
  }
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar.get()));
}

void Menu::addKeys(GtkWindow* window) {
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_BUBBLE);
  for (const Entry& e : entries) {
    if (e.keys.first != First::page) continue;
    for (const char* const* key = e.keys.list; *key; ++key)
      gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                           gtk_shortcut_new(gtk_shortcut_trigger_parse_string(*key),
                                                            gtk_named_action_new(detailed(e.action).c_str())));
  }
  gtk_widget_add_controller(GTK_WIDGET(window), keys);  // the window owns it
}

void Menu::check(const char* action, bool on) {
  GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app_), action);
  if (G_IS_SIMPLE_ACTION(a)) g_simple_action_set_state(G_SIMPLE_ACTION(a), g_variant_new_boolean(on));
}

void Menu::onAction(GSimpleAction* action, GVariant*, gpointer p) {
  auto* self = static_cast<Menu*>(p);
  noThrow([&] {
    const Entry* e = find(g_action_get_name(G_ACTION(action)));
    if (!e) return;
    bool on = false;
    if (e->check) {
      GPtr<GVariant> state(g_action_get_state(G_ACTION(action)));
      on = state && g_variant_get_boolean(state.get());
    }
    e->handler(self->target_, on);
  });
}

}  // namespace host
