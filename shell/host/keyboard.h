#pragma once
// The on-screen keyboard: a block of keys under the web view, for machines where nobody has a
// keyboard at hand (a touch screen alone, the kiosk). While it is on, the view's input-method
// context is the keyboard's own: the engine tells it when an editable field gets and loses the
// focus, and the keys show and hide with that. A key runs the engine's own editing command in
// the focused field ("InsertText", "DeleteBackward"), the same edit a real key makes: every page
// gets the input events of typing, a selection is replaced or deleted as a whole, and no script
// of ours runs in the page for it. (Text handed over as an input method's commit would reach the
// page by another route than the backspace's command, which could then overtake the letters
// typed just before it.) Enter has no such command: it is acted out in the keys' own script
// world, as the page would see a real Enter (key events, then a new line or the form submitted).
// The context passes real key presses on to the desktop's input method (dead keys, compose),
// so a keyboard plugged in beside it still types as before. While it is off, the view has the
// engine's own context back and nothing of this is in the way.
//
// Threads: main thread only, every member.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gptr.h"
#include "shell/host/gobject_holders.h"
#include "shell/keys.h"

namespace host {

class Keyboard {
 public:
  using Key = keys::Key;  // one key of the layout

  // view is retained; widget() goes into the window's box under it, hidden until needed.
  // pressed runs after every tap on a key.
  explicit Keyboard(WebKitWebView* view, std::function<void()> pressed = {});
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  GtkWidget* widget() const { return box_.get(); }
  void setOn(bool on);
  bool on() const { return on_; }
  bool shown() const;
  // A press or touch inside the view: a field closed with the close key while it kept the focus
  // gets the keys back when the person touches the page again.
  void touched();
  // The key that reads label (or is named so: "space", "shift", "back", "close", "enter"); null
  // when none.
  GtkButton* key(const std::string& label) const;

  // The keys type into field (a dialog's text field) instead of the page, and stand while it
  // is attached; null gives them back to the page. field must stay alive until then.
  void attach(GtkEditable* field);

  // The context's notifications (called by the context type, not by the host).
  void editing(bool focused);
  bool keyEvent(GdkEvent* event);
  GtkIMContext* desktop() const { return desktop_.get(); }
  void caret(GdkRectangle area);  // the caret, in the view's coordinates

 private:
  static void onClicked(GtkButton* button, gpointer self);
  static void onCommit(GtkIMContext* im, const char* text, gpointer self);
  static void onPreeditStart(GtkIMContext* im, gpointer self);
  static void onPreedit(GtkIMContext* im, gpointer self);
  static void onPreeditEnd(GtkIMContext* im, gpointer self);
  void press(const Key& k);
  void type(const std::string& text);
  void inKeysWorld(const char* js);
  void show(bool on);
  void relabel();

  GRef<WebKitWebView> view_;
  std::function<void()> pressed_;
  GRef<WebKitInputMethodContext> engine_;  // the view's own context, put back when off
  GRef<WebKitInputMethodContext> own_;
  GRef<GtkIMContext> desktop_;  // the desktop's input method, for real key presses
  std::vector<Connection> handlers_;
  GRef<GtkWidget> box_;
  struct Button {
    GtkButton* button;  // held by box_
    const Key* key;
  };
  std::vector<Button> buttons_;
  bool on_ = false;
  bool editing_ = false;  // an editable field has the focus
  bool closed_ = false;   // the close key was pressed while it had the focus
  bool shift_ = false;
  GtkEditable* field_ = nullptr;  // attached
  Timer hide_;  // focus moving from one field to the next goes out and in again: no flicker
};

}  // namespace host
