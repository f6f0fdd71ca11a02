#pragma once
// What the host watches besides the view: the machine's network, reported to the shell from
// the launch on, and the start, for whoever waits for it (Host::watchStart).
//
// Threads: main thread only.
#include <gio/gio.h>

#include <functional>

#include "shell/host/gobject_holders.h"
#include "shell/host/host.h"

namespace host {

class NetworkWatch {
 public:
  // Reports the state at once, then every change, to events (which must outlive this). A second
  // call does nothing.
  void start(Events& events);
  void stop() { changed_.reset(); }

 private:
  static void onNetwork(GNetworkMonitor* monitor, gboolean available, gpointer self);
  Events* events_ = nullptr;
  Connection changed_;
};

// The start as Host::watchStart tells it: the view has been on the screen and a document of it
// has committed (both since the view was made).
class StartWatch {
 public:
  // app is borrowed and must outlive this.
  void watch(GApplication* app, std::function<void()> shown, std::function<void(bool)> ending);
  void mapped();
  void committed();
  void stop() { shutdown_.reset(); }

 private:
  static void onShutdown(GApplication* app, gpointer self);
  void seen();
  bool mapped_ = false;
  bool committed_ = false;
  std::function<void()> shown_;
  std::function<void(bool)> ending_;
  Connection shutdown_;
};

}  // namespace host
