#include "core/gptr.h"
#include "core/t.h"

namespace T {

void post(std::function<void()> fn) {
  // An idle source, not g_main_context_invoke: invoke would run at once on the main thread,
  // and callers rely on never being called back inside their own call.
  GPtr<GSource> src(g_idle_source_new());
  g_source_set_priority(src.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src.get(),
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (...) {
          // Nothing may cross a GLib callback; the work item is dropped.
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(src.get(), g_main_context_default());
}

}  // namespace T
