#pragma once
// The GLib pieces every part of the host is built from: the catch around our callbacks, a
// signal connection and a one-shot timer that end with their owner.
//
// Threads: main thread only (the GLib default main context's thread).
#include <glib-object.h>

#include <functional>

#include "core/gptr.h"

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

// A one-shot main-context timer that is removed when this object ends or is reset.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { reset(); }
  // Replaces any pending run; fn runs once (through noThrow) after ms milliseconds unless reset first.
  void start(unsigned ms, std::function<void()> fn);
  void reset();
  bool pending() const { return id_ != 0; }

 private:
  static gboolean fire(gpointer self);
  guint id_ = 0;
  std::function<void()> fn_;
};

}  // namespace host
