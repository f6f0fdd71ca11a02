#pragma once
// What a page's print() does. Outside the kiosk the system's print dialog stays, as in any
// browser. In the kiosk no GTK print dialog ever opens (its file output and file browser let
// whoever stands at the terminal write over the kiosk user's files): the page goes to the
// printer chosen for the kiosk (the data folder's printer file), or, where none was chosen,
// the terminal asks with a small dialog of its own: printer, copies, "Yazdır" / "Vazgeç".
//
// The page waits inside its print() call while a print dialog stands, and its content process
// answers nothing meanwhile; busy(true) and busy(false) frame each print request, once each,
// from its start to the end of its dialog or of the print it sent, so that the hang watch
// leaves such a page alone.
//
// Threads: main thread only.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>

#include "core/gptr.h"
#include "shell/host/gobject_holders.h"

namespace host {

class Printing {
 public:
  struct Hooks {
    std::function<void(bool begin)> busy;
    std::function<GtkWindow*()> window;  // the dialog's parent; may answer null
    // A print that went wrong, in a Turkish sentence for the person at the terminal.
    std::function<void(const std::string& text)> notice;
  };

  // Answers view's print requests until this ends.
  Printing(WebKitWebView* view, bool kiosk, Hooks hooks);
  // A dialog of ours still standing is answered "Vazgeç"; prints already sent go on.
  ~Printing();
  Printing(const Printing&) = delete;
  Printing& operator=(const Printing&) = delete;

  // The terminal's own dialog, when one stands (tests find it by this name).
  static constexpr char dialogName[] = "lumavesta-print";

  // When a print the person asked for is still on its way to the printer (the engine lays it
  // out and hands it to CUPS after the page's print() has returned), done runs once it has
  // reached it or failed, and the answer is true; false, and done is dropped, when none is.
  bool whenSent(std::function<void()> done);

 private:
  struct Ask;  // one dialog of ours while it stands
  struct State;
  struct Hold;  // one print request while it lasts
  static gboolean onPrint(WebKitWebView* view, WebKitPrintOperation* op, gpointer self);
  bool print(WebKitPrintOperation* op);
  // The printer and copies the person chose; empty when they cancelled.
  std::string ask(int& copies);
  void send(WebKitPrintOperation* op, const std::string& printer, int copies);

  bool kiosk_;
  std::shared_ptr<State> state_;  // what a print under way reports to, while this lives
  GRef<GtkCssProvider> css_;
  Connection print_;
  std::shared_ptr<Ask> asking_;
};

}  // namespace host
