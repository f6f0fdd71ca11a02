#pragma once
// The GLib pieces every part of the host is built from: the catch around our callbacks, a
// signal connection and a one-shot timer that end with their owner.
//
// Threads: main thread only (the GLib default main context's thread).
#include <glib-object.h>

#include "core/gptr.h"
#include "core/timer.h"

namespace host {

// Nothing may cross a GLib callback: every handler of ours runs its work through this, and a
// failure inside loses that one event.
template <typename F>
void noThrow(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// A signal handler that is disconnected when this object ends. Holds a reference to the
// instance so that the disconnection never touches a finalized object.
class Connection {
 public:
  Connection() = default;
  Connection(gpointer instance, const char* signal, GCallback callback, gpointer data);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { reset(); }
  void reset();
  bool connected() const { return id_ != 0; }

 private:
  GRef<GObject> instance_;
  gulong id_ = 0;
};

// The one-shot main-context timer that is removed when this object ends or is reset (core/timer.h).
using Timer = T::Timer;

}  // namespace host
