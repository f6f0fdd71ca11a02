#pragma once
// The on-screen keyboard's input-method context, the one the view has while the keyboard is on:
// it passes the engine's notifications (a field gets or loses the focus, a real key press, the
// caret's place) to its keyboard, and answers the engine's questions about composing text from
// the desktop's input method, which the keyboard holds. The view may keep the context after its
// keyboard is gone: from then on it does nothing.
//
// Threads: main thread only.
#include <webkit/webkit.h>

#include "core/gptr.h"

namespace host {

class Keyboard;

// A new context that tells keyboard of the engine's notifications; keyboard must outlive it or
// be let go first (letGo).
GRef<WebKitInputMethodContext> keysContext(Keyboard* keyboard);
// The keyboard of context ends: the context does nothing from now on.
void letGo(WebKitInputMethodContext* context);

}  // namespace host
