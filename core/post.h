#pragma once
// The hand-off from any thread to the main context.
#include <functional>

namespace T {

// Any thread. Queues fn on the default GLib main context; it never runs inside this call.
void post(std::function<void()> fn);

}  // namespace T
