/*
 * Bridges the engine's input-method interface to a host::Keyboard. Class setup fills the virtual
 * functions with captureless lambdas, and each finds its keyboard through the one pointer stored
 * in the instance. Focus, key and caret calls go to the keyboard's methods, while composing text,
 * preedit use and reset go straight to its desktop context. keysContext sets that pointer and
 * letGo clears it, so every callback checks it for null first.
 */
#include "shell/host/input_method.h"

#include <gtk/gtk.h>

#include "shell/host/keyboard.h"

// The context's GObject type; keyboard is null once its keyboard has let go.
struct LvKeysContext {
  // Must stay the first member: GObject and the casts below treat a pointer to the instance as one
  // to its parent.
  WebKitInputMethodContext parent;
  host::Keyboard* keyboard;
};
struct LvKeysContextClass {
  WebKitInputMethodContextClass parent;
};

G_DEFINE_TYPE(LvKeysContext, lv_keys_context, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

namespace {

host::Keyboard* keyboardOf(WebKitInputMethodContext* c) {
  return reinterpret_cast<LvKeysContext*>(c)->keyboard;
}

}  // namespace

static void lv_keys_context_init(LvKeysContext* self) { self->keyboard = nullptr; }

static void lv_keys_context_class_init(LvKeysContextClass* klass) {
  auto* im = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
  im->notify_focus_in = [](WebKitInputMethodContext* c) {
    if (auto* k = keyboardOf(c)) k->editing(true);
  };
  im->notify_focus_out = [](WebKitInputMethodContext* c) {
    if (auto* k = keyboardOf(c)) k->editing(false);
  };
  im->filter_key_event = [](WebKitInputMethodContext* c, GdkEvent* event) -> gboolean {
    auto* k = keyboardOf(c);
    // Without a keyboard the answer is FALSE, so the key counts as not consumed.
    return k && k->keyEvent(event);
  };
  // The rest belongs to the desktop's input method, which composes what real keys type.
  im->get_preedit = [](WebKitInputMethodContext* c, gchar** text, GList** underlines, guint* cursor) {
    if (underlines) *underlines = nullptr;
    gchar* composing = nullptr;
    int at = 0;
    if (auto* k = keyboardOf(c)) {
      PangoAttrList* attrs = nullptr;
      gtk_im_context_get_preedit_string(k->desktop(), &composing, &attrs, &at);
      GPtr<PangoAttrList> styles(attrs);  // the engine draws the composing text its own way
    }
    // Without a keyboard this is an empty string with the cursor at 0. The caller takes ownership
    // through text; if text is null, the string is freed here.
    GPtr<gchar> owned(composing ? composing : g_strdup(""));
    if (cursor) *cursor = static_cast<guint>(at);
    if (text) *text = owned.release();
  };
  im->set_enable_preedit = [](WebKitInputMethodContext* c, gboolean on) {
    if (auto* k = keyboardOf(c)) gtk_im_context_set_use_preedit(k->desktop(), on);
  };
  im->notify_cursor_area = [](WebKitInputMethodContext* c, int x, int y, int width, int height) {
    if (auto* k = keyboardOf(c)) k->caret(GdkRectangle{x, y, width, height});
  };
  im->reset = [](WebKitInputMethodContext* c) {
    if (auto* k = keyboardOf(c)) gtk_im_context_reset(k->desktop());
  };
}

namespace host {

GRef<WebKitInputMethodContext> keysContext(Keyboard* keyboard) {
  auto context = GRef<WebKitInputMethodContext>::adopt(
      WEBKIT_INPUT_METHOD_CONTEXT(g_object_new(lv_keys_context_get_type(), nullptr)));
  // Only the address is stored: Keyboard calls this from its member initialisers, before desktop_
  // is constructed, so nothing of it may be used yet.
  reinterpret_cast<LvKeysContext*>(context.get())->keyboard = keyboard;
  return context;
}

void letGo(WebKitInputMethodContext* context) { reinterpret_cast<LvKeysContext*>(context)->keyboard = nullptr; }

}  // namespace host
