/*
 * Forwards network changes to the shell's events, and tells a waiting caller of the start's
 * completion and of the application's shutdown. The view's mapping, a commit and the watch call
 * may come in any order, as each runs the same check.
 */
#include "shell/host/watch.h"

#include <utility>

namespace host {

void NetworkWatch::start(Events& events) {
  if (changed_.connected()) return;
  events_ = &events;
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  changed_ = Connection(monitor, "network-changed", G_CALLBACK(&NetworkWatch::onNetwork), this);
  // The state at launch, so that a network that was already away counts as coming back.
  onNetwork(monitor, g_network_monitor_get_network_available(monitor), this);
}

void NetworkWatch::onNetwork(GNetworkMonitor*, gboolean available, gpointer p) {
  auto* self = static_cast<NetworkWatch*>(p);
  noThrow([&] { self->events_->network(available != FALSE); });
}

void StartWatch::watch(GApplication* app, std::function<void()> shown, std::function<void(bool)> ending) {
  shown_ = std::move(shown);
  ending_ = std::move(ending);
  if (!shutdown_.connected()) shutdown_ = Connection(app, "shutdown", G_CALLBACK(&StartWatch::onShutdown), this);
  seen();
}

void StartWatch::mapped() {
  mapped_ = true;
  seen();
}

void StartWatch::committed() {
  committed_ = true;
  seen();
}

void StartWatch::seen() {
  if (!mapped_ || !committed_ || !shown_) return;
  // Emptied before the call, so later maps or commits do not report again.
  auto fn = std::exchange(shown_, nullptr);
  noThrow(fn);
}

void StartWatch::onShutdown(GApplication*, gpointer p) {
  auto* self = static_cast<StartWatch*>(p);
  auto fn = std::exchange(self->ending_, nullptr);
  // Passes on whether the view was mapped by then; a missing commit does not make it false.
  if (fn) noThrow([&] { fn(self->mapped_); });
}

}  // namespace host
