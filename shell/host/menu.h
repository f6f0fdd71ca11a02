#pragma once
// The menu bar: "Lumavesta" (settings, quit), "Düzen" (the editing commands) and "Görünüm"
// (reload, zoom, full screen, the on-screen keyboard), built from one table of entries and
// answered by one dispatcher.
//
// Threads: main thread only.
#include <gtk/gtk.h>

#include <vector>

#include "core/gptr.h"
#include "shell/host/gobject_holders.h"
#include "shell/host/host.h"

namespace host {

// What the menu's entries act on; the host answers.
class MenuTarget {
 public:
  virtual Events& events() = 0;
  virtual void quit() = 0;
  virtual void edit(const char* command) = 0;  // one of the engine's editing commands, on the view
  virtual void toggleFullScreen() = 0;

 protected:
  ~MenuTarget() = default;
};

class Menu {
 public:
  // The check entry whose state is whether the on-screen keyboard is on.
  static constexpr char keyboardAction[] = "keyboard";

  // app and target are borrowed and must outlive the menu.
  Menu(GtkApplication* app, MenuTarget& target) : app_(app), target_(target) {}
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  // The actions, their application keys and the menu bar; once.
  void build();
  // The keys that reach the page first, as shortcuts of window; any time, before or after build.
  void addKeys(GtkWindow* window);
  // A check entry's state; nothing before build.
  void check(const char* action, bool on);

 private:
  static void onAction(GSimpleAction* action, GVariant* parameter, gpointer self);

  GtkApplication* app_;
  MenuTarget& target_;
  bool built_ = false;
  std::vector<GRef<GSimpleAction>> actions_;
  std::vector<Connection> handlers_;
};

}  // namespace host
