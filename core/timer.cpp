/*
 * Keeps at most one GLib timeout per object, with id_ and fn_ both cleared on reset or firing.
 */
#include "core/timer.h"

#include <utility>

namespace T {

void Timer::start(unsigned ms, std::function<void()> fn) {
  reset();
  fn_ = std::move(fn);
  id_ = g_timeout_add(ms, &Timer::fire, this);
}

void Timer::startSeconds(unsigned seconds, std::function<void()> fn) {
  reset();
  fn_ = std::move(fn);
  id_ = g_timeout_add_seconds(seconds, &Timer::fire, this);
}

void Timer::reset() {
  if (id_) g_source_remove(id_);
  id_ = 0;
  fn_ = nullptr;
}

gboolean Timer::fire(gpointer self) {
  auto* t = static_cast<Timer*>(self);
  t->id_ = 0;  // the source ends with this call
  // Moved to a local first, so fn may restart, reset or even destroy this timer; t is not touched
  // afterwards.
  auto fn = std::exchange(t->fn_, nullptr);
  try {
    if (fn) fn();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

}  // namespace T
