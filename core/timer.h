#pragma once
// The one one-shot timer of the GLib default main context: removed when its object ends or is
// reset, so that it never runs for an owner that is gone. The host's timers and the updater's
// start report are each one of these.
//
// Threads: main thread only (the GLib default main context's): it is started, reset and ended
// there, and its function runs there.
#include <glib.h>

#include <functional>

namespace T {

class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { reset(); }
  // Replace any pending run; fn runs once after ms milliseconds (startSeconds: after seconds
  // whole seconds, at GLib's second ticks) unless reset first, never inside this call. Nothing
  // it throws crosses the main loop: a failure loses that one run.
  void start(unsigned ms, std::function<void()> fn);
  void startSeconds(unsigned seconds, std::function<void()> fn);
  void reset();
  bool pending() const { return id_ != 0; }

 private:
  static gboolean fire(gpointer self);
  guint id_ = 0;
  std::function<void()> fn_;
};

}  // namespace T
