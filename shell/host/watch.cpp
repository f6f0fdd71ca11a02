// What the host watches for the shell besides the view: its timers, and the machine's network.
#include "shell/host/gtk_host.h"

#include <algorithm>
#include <climits>

namespace host {

unsigned GtkHost::after(unsigned ms, std::function<void()> fn) {
  const unsigned id = ++lastTimer_;
  auto timer = std::make_unique<Timer>();
  if (timeScale_ != 1) ms = static_cast<unsigned>(std::min(ms * timeScale_ + 0.5, double(UINT_MAX)));
  timer->start(ms, [this, id, fn = std::move(fn)] {
    // Forgotten before it runs, so that fn may start or cancel timers of its own.
    auto done = timers_.extract(id);
    fn();
  });
  timers_.emplace(id, std::move(timer));
  return id;
}

void GtkHost::cancel(unsigned timer) { timers_.erase(timer); }

void GtkHost::watchNetwork() {
  if (network_.connected()) return;
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  network_ = Connection(monitor, "network-changed", G_CALLBACK(&GtkHost::onNetwork), this);
  // The state at launch, so that a network that was already away counts as coming back.
  onNetwork(monitor, g_network_monitor_get_network_available(monitor), this);
}

void GtkHost::onNetwork(GNetworkMonitor*, gboolean available, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  try {
    self->events_->network(available != FALSE);
  } catch (...) {
  }
}

}  // namespace host
