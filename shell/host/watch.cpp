// What the host watches besides the view: the shell's timers, the machine's network, and the
// start for whoever waits for it.
#include "shell/host/gtk_host.h"

#include <algorithm>
#include <climits>
#include <utility>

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
  guarded([&] { self->events_->network(available != FALSE); });
}

void GtkHost::watchStart(std::function<void()> shown, std::function<void(bool)> ending) {
  start_.shown = std::move(shown);
  start_.ending = std::move(ending);
  if (!start_.shutdown.connected())
    start_.shutdown = Connection(app_.get(), "shutdown", G_CALLBACK(&GtkHost::onShutdown), this);
  startSeen();
}

void GtkHost::startSeen() {
  if (!start_.mapped || !start_.committed || !start_.shown) return;
  auto fn = std::exchange(start_.shown, nullptr);
  guarded(fn);
}

void GtkHost::onMap(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  self->start_.mapped = true;
  self->startSeen();
}

void GtkHost::onShutdown(GApplication*, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  auto fn = std::exchange(self->start_.ending, nullptr);
  if (fn) guarded([&] { fn(self->start_.mapped); });
}

}  // namespace host
