#include <atomic>

#include "core/gptr.h"
#include "core/t.h"

namespace T {

namespace {

// The work item. GLib's main-context lock already orders the hand-off, but it is a bare futex
// that ThreadSanitizer cannot see; the release and acquire on ready state the same order in a
// form it checks, so a real race elsewhere is not lost among false ones.
struct Item {
  explicit Item(std::function<void()> f) : fn(std::move(f)) { ready.store(true, std::memory_order_release); }
  std::function<void()> fn;
  std::atomic<bool> ready{false};
};

}  // namespace

void post(std::function<void()> fn) {
  // An idle source, not g_main_context_invoke: invoke would run at once on the main thread,
  // and callers rely on never being called back inside their own call.
  GPtr<GSource> src(g_idle_source_new());
  g_source_set_priority(src.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src.get(),
      [](gpointer data) -> gboolean {
        auto* item = static_cast<Item*>(data);
        try {
          if (item->ready.load(std::memory_order_acquire)) item->fn();
        } catch (...) {
          // Nothing may cross a GLib callback; the work item is dropped.
        }
        return G_SOURCE_REMOVE;
      },
      new Item(std::move(fn)), [](gpointer data) { delete static_cast<Item*>(data); });
  g_source_attach(src.get(), g_main_context_default());
}

}  // namespace T
