#include "shell/host/keyboard.h"

#include "shell/host/input_method.h"

namespace host {

using keys::Kind;

namespace {

// The isolated script world in which the keyboard brings the focused field back into sight and
// acts out Enter; the page's own scripts never see it.
constexpr char keysWorld[] = "lumavesta-keys";
constexpr char revealJs[] =
    "(function(){var e=document.activeElement;if(e&&e.scrollIntoView)e.scrollIntoView({block:'nearest'});})()";
constexpr char revealAfterResizeJs[] =
    "(function(){var f=function(){var e=document.activeElement;"
    "if(e&&e.scrollIntoView)e.scrollIntoView({block:'nearest'});};"
    "addEventListener('resize',f,{once:true});})()";

// Enter as a real key would act on the focused field: the page hears keydown, keypress and
// keyup (and may prevent the rest); a text area gets a new line, a form field submits its
// form as implicit submission does (its default button clicked, else the form asked to submit).
constexpr char enterJs[] =
    "(function(){var e=document.activeElement;if(!e)return;"
    "var o={key:'Enter',code:'Enter',keyCode:13,which:13,charCode:13,bubbles:true,cancelable:true,composed:true};"
    "var go=e.dispatchEvent(new KeyboardEvent('keydown',o));"
    "if(go)go=e.dispatchEvent(new KeyboardEvent('keypress',o));"
    "if(go){if(e.tagName==='TEXTAREA'||e.isContentEditable){document.execCommand('insertLineBreak');}"
    "else if(e.tagName==='INPUT'&&e.form){var f=e.form,b=null,c=f.elements;"
    "for(var i=0;i<c.length;i++){var t=(c[i].getAttribute('type')||'').toLowerCase();"
    "if((c[i].tagName==='BUTTON'&&(t===''||t==='submit'))||(c[i].tagName==='INPUT'&&(t==='submit'||t==='image'))){b=c[i];break;}}"
    "if(b){if(!b.disabled)b.click();}else if(f.requestSubmit){f.requestSubmit();}else{f.submit();}}}"
    "e.dispatchEvent(new KeyboardEvent('keyup',o));})()";

constexpr unsigned hideMs = 150;

}  // namespace

Keyboard::Keyboard(WebKitWebView* view, std::function<void()> pressed)
    : view_(GRef<WebKitWebView>::retain(view)),
      pressed_(std::move(pressed)),
      engine_(GRef<WebKitInputMethodContext>::retain(webkit_web_view_get_input_method_context(view))),
      own_(keysContext(this)),
      desktop_(GRef<GtkIMContext>::adopt(gtk_im_multicontext_new())) {
  gtk_im_context_set_client_widget(desktop_.get(), GTK_WIDGET(view));
  handlers_.emplace_back(desktop_.get(), "commit", G_CALLBACK(&Keyboard::onCommit), this);
  handlers_.emplace_back(desktop_.get(), "preedit-start", G_CALLBACK(&Keyboard::onPreeditStart), this);
  handlers_.emplace_back(desktop_.get(), "preedit-changed", G_CALLBACK(&Keyboard::onPreedit), this);
  handlers_.emplace_back(desktop_.get(), "preedit-end", G_CALLBACK(&Keyboard::onPreeditEnd), this);

  GtkWidget* grid = gtk_grid_new();
  box_ = GRef<GtkWidget>::retain(grid);
  gtk_widget_add_css_class(grid, "keys");
  gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
  gtk_widget_set_visible(grid, FALSE);
  for (const Key& p : keys::turkishQ()) {
    GtkWidget* b = gtk_button_new_with_label(p.label);
    // The page keeps the focus: a key that took it would end the field's editing.
    gtk_widget_set_focusable(b, FALSE);
    gtk_widget_set_focus_on_click(b, FALSE);
    gtk_widget_set_hexpand(b, TRUE);
    if (p.name) gtk_widget_set_name(b, p.name);
    gtk_grid_attach(GTK_GRID(grid), b, p.column, p.row, p.width, 1);
    handlers_.emplace_back(b, "clicked", G_CALLBACK(&Keyboard::onClicked), this);
    buttons_.push_back({GTK_BUTTON(b), &p});
  }
}

Keyboard::~Keyboard() {
  letGo(own_.get());
  hide_.reset();
  handlers_.clear();
  // Only ends with the view: the view may still hold the context, which now does nothing.
  gtk_im_context_set_client_widget(desktop_.get(), nullptr);
}

void Keyboard::setOn(bool on) {
  if (on == on_) return;
  on_ = on;
  // The engine tells a context that was just set about a field that already has the focus.
  webkit_web_view_set_input_method_context(view_.get(), on ? own_.get() : engine_.get());
  if (!on) {
    editing_ = false;
    gtk_im_context_focus_out(desktop_.get());
    show(false);
  }
}

bool Keyboard::shown() const { return gtk_widget_get_visible(box_.get()); }

void Keyboard::touched() {
  if (on_ && editing_ && closed_) {
    closed_ = false;
    show(true);
  }
}

GtkButton* Keyboard::key(const std::string& label) const {
  for (const Button& b : buttons_) {
    const char* name = b.key->name;
    const char* shownLabel = gtk_button_get_label(b.button);
    if ((name && label == name) || (shownLabel && label == shownLabel)) return b.button;
  }
  return nullptr;
}

void Keyboard::editing(bool focused) {
  editing_ = focused;
  if (focused) {
    gtk_im_context_focus_in(desktop_.get());
    hide_.reset();
    closed_ = false;
    show(true);
  } else {
    gtk_im_context_focus_out(desktop_.get());
    hide_.start(hideMs, [this] { show(false); });
  }
}

bool Keyboard::keyEvent(GdkEvent* event) { return gtk_im_context_filter_keypress(desktop_.get(), event); }

void Keyboard::attach(GtkEditable* field) {
  field_ = field;
  closed_ = false;
  show(field || editing_);
}

void Keyboard::show(bool on) {
  on = on && on_ && (editing_ || field_) && !closed_;
  if (on == shown()) return;
  if (!on && shift_) {
    shift_ = false;
    relabel();
  }
  gtk_widget_set_visible(box_.get(), on);
  // The view gets shorter; once the page has taken its new size, the field is scrolled back
  // into sight if the keys now cover it.
  if (on && !field_) inKeysWorld(revealAfterResizeJs);
}

void Keyboard::inKeysWorld(const char* js) {
  webkit_web_view_evaluate_javascript(view_.get(), js, -1, keysWorld, nullptr, nullptr, nullptr, nullptr);
}

void Keyboard::caret(GdkRectangle area) {
  gtk_im_context_set_cursor_location(desktop_.get(), &area);
  // The focus went to a field that the keys cover (the view's own size never changed for it).
  if (shown() && area.y + area.height > gtk_widget_get_height(GTK_WIDGET(view_.get()))) inKeysWorld(revealJs);
}

void Keyboard::relabel() {
  for (const Button& b : buttons_)
    if (b.key->kind == Kind::text)
      gtk_button_set_label(b.button, keys::typed(*b.key, shift_).c_str());
  for (const Button& b : buttons_)
    if (b.key->kind == Kind::shift) {
      if (shift_)
        gtk_widget_add_css_class(GTK_WIDGET(b.button), "on");
      else
        gtk_widget_remove_css_class(GTK_WIDGET(b.button), "on");
    }
}

void Keyboard::onClicked(GtkButton* button, gpointer p) {
  auto* self = static_cast<Keyboard*>(p);
  // A failure loses that one key.
  noThrow([&] {
    for (const Button& b : self->buttons_)
      if (b.button == button) return self->press(*b.key);
  });
  // A tap on a key is the person at work, as a touch on the page is.
  if (self->pressed_) noThrow([&] { self->pressed_(); });
}

void Keyboard::press(const Key& k) {
  switch (k.kind) {
    case Kind::text: {
      type(keys::typed(k, shift_));
      if (shift_) {  // one capital, as on a phone
        shift_ = false;
        relabel();
      }
      break;
    }
    case Kind::space: type(" "); break;
    case Kind::enter:
      if (field_) {
        // As Enter in the field: the dialog's default button answers.
        gtk_widget_activate_action(GTK_WIDGET(field_), "default.activate", nullptr);
      } else {
        inKeysWorld(enterJs);
      }
      break;
    // As the backspace key: a selection goes as a whole, and the page sees the same edit.
    case Kind::back:
      if (!field_) {
        webkit_web_view_execute_editing_command(view_.get(), "DeleteBackward");
      } else if (!gtk_editable_get_selection_bounds(field_, nullptr, nullptr)) {
        const int at = gtk_editable_get_position(field_);
        if (at > 0) gtk_editable_delete_text(field_, at - 1, at);
      } else {
        gtk_editable_delete_selection(field_);
      }
      break;
    case Kind::shift:
      shift_ = !shift_;
      relabel();
      break;
    case Kind::close:
      closed_ = true;
      show(false);
      break;
  }
}

void Keyboard::type(const std::string& text) {
  if (field_) {
    gtk_editable_delete_selection(field_);
    int at = gtk_editable_get_position(field_);
    gtk_editable_insert_text(field_, text.c_str(), -1, &at);
    gtk_editable_set_position(field_, at);
    return;
  }
  webkit_web_view_execute_editing_command_with_argument(view_.get(), "InsertText", text.c_str());
}

void Keyboard::onCommit(GtkIMContext*, const char* text, gpointer p) {
  g_signal_emit_by_name(static_cast<Keyboard*>(p)->own_.get(), "committed", text);
}
void Keyboard::onPreeditStart(GtkIMContext*, gpointer p) {
  g_signal_emit_by_name(static_cast<Keyboard*>(p)->own_.get(), "preedit-started");
}
void Keyboard::onPreedit(GtkIMContext*, gpointer p) {
  g_signal_emit_by_name(static_cast<Keyboard*>(p)->own_.get(), "preedit-changed");
}
void Keyboard::onPreeditEnd(GtkIMContext*, gpointer p) {
  g_signal_emit_by_name(static_cast<Keyboard*>(p)->own_.get(), "preedit-finished");
}

}  // namespace host
