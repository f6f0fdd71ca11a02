#include "shell/host/dialogs.h"

#include <gdk/wayland/gdkwayland.h>

#include <utility>

namespace host {

Dialogs::~Dialogs() { close(); }

void Dialogs::close() {
  while (!shown_.empty()) {
    std::unique_ptr<Shown> d = std::move(shown_.front());
    shown_.pop_front();
    finish(std::move(d), false, -1);
  }
  closePage();
}

void Dialogs::finish(std::unique_ptr<Shown> d, bool answered, int index) {
  d->response.reset();
  const char* got = d->field ? gtk_editable_get_text(d->field) : nullptr;
  const std::string text = got ? got : "";
  if (d->keys) noThrow([&] { d->keys(nullptr); });
  gtk_window_destroy(d->window.get());
  if (!answered) return;
  noThrow([&] {
    if (d->done) d->done(index);
    if (d->doneText) d->doneText(index, text);
  });
}

unsigned Dialogs::ask(GtkWindow* parent, const std::string& title, const std::string& text, const std::string& value,
                      const std::vector<std::string>& buttons, std::function<void(int, const std::string&)> done,
                      bool modal, std::function<void(GtkEditable*)> keys) {
  const unsigned id = show(parent, title, text, buttons, nullptr, modal);
  Shown& d = *shown_.back();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d.window.get()));
  G_GNUC_END_IGNORE_DEPRECATIONS
  GtkWidget* entry = gtk_entry_new();
  gtk_editable_set_text(GTK_EDITABLE(entry), value.c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_append(GTK_BOX(area), entry);
  gtk_widget_grab_focus(entry);
  d.field = GTK_EDITABLE(entry);
  d.doneText = std::move(done);
  d.keys = std::move(keys);
  if (d.keys) noThrow([&] { d.keys(d.field); });
  return id;
}

unsigned Dialogs::show(GtkWindow* parent, const std::string& title, const std::string& text,
                       const std::vector<std::string>& buttons, std::function<void(int)> done, bool modal) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* w = gtk_message_dialog_new(parent, modal ? GTK_DIALOG_MODAL : GtkDialogFlags(0), GTK_MESSAGE_INFO,
                                        buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", text.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(w), buttons[i].c_str(), int(i));
  gtk_dialog_set_default_response(GTK_DIALOG(w), buttons.empty() ? GTK_RESPONSE_OK : 0);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The title stays the window's name for the compositor and assistive technology. The main
  // text says it already: where the toolkit draws the title bar itself (on Wayland: cage, the
  // kiosk's compositor, among them) a bar of its own would say it a second time, so the dialog
  // gets an empty one, which still moves it.
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(w))) gtk_window_set_titlebar(GTK_WINDOW(w), gtk_window_handle_new());
  if (large_) gtk_widget_add_css_class(w, "large");

  auto d = std::make_unique<Shown>();
  d->id = ++lastId_;
  const unsigned id = d->id;
  d->window = GRef<GtkWindow>::retain(GTK_WINDOW(w));
  d->response = Connection(w, "response", G_CALLBACK(&Dialogs::onResponse), this);
  d->done = std::move(done);
  shown_.push_back(std::move(d));
  gtk_window_present(GTK_WINDOW(w));
  return id;
}

void Dialogs::dismiss(unsigned id) {
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if ((*it)->id != id) continue;
    std::unique_ptr<Shown> d = std::move(*it);
    shown_.erase(it);
    finish(std::move(d), false, -1);
    return;
  }
}

void Dialogs::onResponse(GtkDialog* dialog, int response, gpointer p) {
  // Buttons answer with their index; the single default button answers OK; closing the
  // dialog in any other way (Escape, the close button) answers a negative code.
  int index = response >= 0 ? response : response == GTK_RESPONSE_OK ? 0 : -1;
  static_cast<Dialogs*>(p)->answer(dialog, index);
}

void Dialogs::answer(GtkDialog* dialog, int index) {
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if ((*it)->window.get() != GTK_WINDOW(dialog)) continue;
    std::unique_ptr<Shown> d = std::move(*it);
    shown_.erase(it);
    finish(std::move(d), true, index);
    return;
  }
}

void Dialogs::Held::close() {
  if (dialog) webkit_script_dialog_close(dialog.get());
  dialog.reset();
  if (auto b = std::exchange(busy, nullptr)) noThrow([&] { b(false); });
}

bool Dialogs::page(WebKitScriptDialog* dialog, Events& events, std::function<void(bool)> busy) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_PROMPT)
    return false;
  const char* message = webkit_script_dialog_get_message(dialog);
  std::string text = message ? message : "";
  // Held until the shell answers; the page's script waits in its call until then, and the
  // page counts as waiting for the person. A second answer finds nothing left to close.
  auto held = std::make_shared<Held>();
  held->dialog.reset(webkit_script_dialog_ref(dialog));
  held->busy = std::move(busy);
  if (held->busy) noThrow([&] { held->busy(true); });
  std::erase_if(page_, [](auto& weak) { return weak.expired(); });
  page_.push_back(held);
  noThrow([&] {
    if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
      events.alert(text, [held] { held->close(); });
    } else if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      events.confirm(text, [held](bool yes) {
        if (held->dialog) webkit_script_dialog_confirm_set_confirmed(held->dialog.get(), yes);
        held->close();
      });
    } else {
      const char* value = webkit_script_dialog_prompt_get_default_text(dialog);
      // A prompt closed without text set answers null to the page, as a cancelled one should.
      events.prompt(text, value ? value : "", [held](std::optional<std::string> given) {
        if (held->dialog && given) webkit_script_dialog_prompt_set_text(held->dialog.get(), given->c_str());
        held->close();
      });
    }
  });
  return true;
}

void Dialogs::closePage() {
  for (auto& weak : page_)
    if (auto held = weak.lock()) held->close();
  page_.clear();
}

}  // namespace host
