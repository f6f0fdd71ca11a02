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
#include "shell/host/gobject_holders.h"
#include "shell/host/host.h"

namespace host {

class Dialogs {
 public:
  Dialogs() = default;
  ~Dialogs();
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // As Host::dialog, transient for parent (which may be null); the answer names it for dismiss.
  // A dialog that is not modal leaves the window and its menu usable while it stands.
  unsigned show(GtkWindow* parent, const std::string& title, const std::string& text,
                const std::vector<std::string>& buttons, std::function<void(int)> done, bool modal = true);
  // The same with a text field under the text (value at first, Enter answers with the first
  // button); done gets the button's index and the field's text. keys runs with the field once it
  // is shown and with null when the dialog goes: the on-screen keys type into it meanwhile.
  unsigned ask(GtkWindow* parent, const std::string& title, const std::string& text, const std::string& value,
               const std::vector<std::string>& buttons, std::function<void(int, const std::string&)> done,
               bool modal, std::function<void(GtkEditable*)> keys);
  // Closes the dialog without an answer: what it asked about has settled by itself. An id that
  // was answered or is unknown is ignored.
  void dismiss(unsigned id);
  // Large buttons, for a finger (the kiosk); for every dialog shown afterwards.
  void setLarge(bool on) { large_ = on; }

  // A page's script dialog: an alert or a confirm goes to events and is held until answered
  // (true), a prompt likewise; any other kind is left to the engine (false). busy runs with true when the page's
  // dialog starts waiting for the person and with false once, when it no longer does.
  bool page(WebKitScriptDialog* dialog, Events& events, std::function<void(bool)> busy);
  // The view is going: the engine must see each page dialog closed while the view still lives.
  void closePage();
  // Every dialog, without an answer: whoever waited is gone too. Then closePage.
  void close();

 private:
  struct Shown {
    unsigned id;
    GRef<GtkWindow> window;
    Connection response;
    std::function<void(int)> done;
    GtkEditable* field = nullptr;  // held by window
    std::function<void(int, const std::string&)> doneText;
    std::function<void(GtkEditable*)> keys;
  };
  // Takes d out of the list and destroys its window; answered: its done runs with index.
  void finish(std::unique_ptr<Shown> d, bool answered, int index);
  static void onResponse(GtkDialog* dialog, int response, gpointer self);
  void answer(GtkDialog* dialog, int index);

  // A page's dialog while it waits for the shell's answer.
  struct Held {
    GPtr<WebKitScriptDialog> dialog;
    std::function<void(bool)> busy;
    void close();  // the engine sees it closed, and the wait is over; once
  };

  std::list<std::unique_ptr<Shown>> shown_;
  unsigned lastId_ = 0;
  bool large_ = false;
  // Page dialogs the shell has not answered yet.
  std::vector<std::weak_ptr<Held>> page_;
};

}  // namespace host
