#include "core/post.h"

#include <deque>
#include <mutex>

#include "core/gptr.h"

namespace T {

namespace {

// Work for the main context waits in a queue of our own, under a std::mutex, and one source
// runs it there. GLib's own lock would order a source made per item as well, but it is a bare
// futex that ThreadSanitizer cannot see: a source allocated on a worker and freed on the main
// thread then reads as a race inside GLib, and silencing GLib would also silence races of ours
// that pass through it. With the queue, every hand-off is one that ThreadSanitizer checks.
//
// Detached workers may still post while the process runs its exit handlers: the queue is never
// destroyed, so a late post lands in it (and is never run) instead of in freed memory.
struct Queue {
  std::mutex lock;
  std::deque<std::function<void()>> items;  // under lock
};
Queue& queue() {
  static Queue* const q = new Queue;
  return *q;
}

bool waiting() {
  Queue& q = queue();
  std::lock_guard<std::mutex> held(q.lock);
  return !q.items.empty();
}

gboolean prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return waiting();
}

gboolean check(GSource*) { return waiting(); }

gboolean dispatch(GSource*, GSourceFunc, gpointer) {
  // What is queued while these run (a callback may post again) waits for the next round.
  std::deque<std::function<void()>> now;
  {
    Queue& q = queue();
    std::lock_guard<std::mutex> held(q.lock);
    now.swap(q.items);
  }
  for (auto& fn : now) {
    try {
      fn();
    } catch (...) {
      // Nothing may cross a GLib callback; the work item is dropped.
    }
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

// Made when the program is loaded, on the main thread, before any worker exists; lives as
// long as the process. It may recurse: a callback that runs a nested loop still gets later
// work.
GMainContext* const context = [] {
  GMainContext* c = g_main_context_default();
  GPtr<GSource> src(g_source_new(&funcs, sizeof(GSource)));
  g_source_set_priority(src.get(), G_PRIORITY_DEFAULT);
  g_source_set_can_recurse(src.get(), TRUE);
  g_source_attach(src.get(), c);
  return c;
}();

}  // namespace

void post(std::function<void()> fn) {
  {
    Queue& q = queue();
    std::lock_guard<std::mutex> held(q.lock);
    q.items.push_back(std::move(fn));
  }
  g_main_context_wakeup(context);
}

}  // namespace T
