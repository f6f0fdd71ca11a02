#pragma once
// The host's dialogs: the modal dialogs the shell asks for (Host::dialog), and the page's own
// alert and confirm, held open until the shell has answered them.
//
// Threads: main thread only.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/gptr.h"
#include "shell/host/glib.h"
#include "shell/host/host.h"

template <>
struct GFree<WebKitScriptDialog> {
  void operator()(WebKitScriptDialog* d) const { webkit_script_dialog_unref(d); }
};

namespace host {

class Dialogs {
 public:
  Dialogs() = default;
  ~Dialogs();
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // As Host::dialog, transient for parent (which may be null).
  void show(GtkWindow* parent, const std::string& title, const std::string& text,
            const std::vector<std::string>& buttons, std::function<void(int)> done);

  // A page's script dialog: an alert or a confirm goes to events and is held until answered
  // (true); any other kind is left to the engine (false).
  bool page(WebKitScriptDialog* dialog, Events& events);
  // The view is going: the engine must see each page dialog closed while the view still lives.
  void closePage();
  // Every dialog, without an answer: whoever waited is gone too. Then closePage.
  void close();

 private:
  struct Shown {
    GRef<GtkWindow> window;
    Connection response;
    std::function<void(int)> done;
  };
  static void onResponse(GtkDialog* dialog, int response, gpointer self);
  void answer(GtkDialog* dialog, int index);

  std::list<std::unique_ptr<Shown>> shown_;
  // Page dialogs the shell has not answered yet.
  std::vector<std::weak_ptr<GPtr<WebKitScriptDialog>>> page_;
};

}  // namespace host
