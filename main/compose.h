#pragma once
// Program: the terminal composed, the application with its id, the GTK host, the one Term, and
// the self-updater that Term starts last, whose notice is a host dialog and whose quit is the
// host's, with the report an installer waits for. The program entry runs it with the built-in
// update settings; the end-to-end update test with a local update server; the end-to-end driver
// without the updater, adding its control channel; the shell benchmark's probe as the program,
// adding its measurement. What they add goes through app(), host() and Options::started; the
// terminal itself is composed only here.
//
// Threads: main thread only; make it before any other thread exists (it takes the report path
// out of the environment), and only one per process.
#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "core/gptr.h"
#include "shell/host/gtk_host.h"
#include "shell/host/runtime.h"
#include "shell/term.h"
#include "updater/rollback.h"
#include "updater/update.h"

class Program {
 public:
  struct Options {
    // The kiosk session's terminal: its window the whole output for the whole run.
    bool kiosk = false;
    // The self-updater's settings (notice and quit are set here); absent: no updater at all.
    std::optional<Updater::Options> updater = Updater::Options{};
    // Called once, as the last start-up step (after the updater's start): the window and the
    // view exist, and the first page is on its way. For a measurement; may be empty.
    std::function<void(host::GtkHost&)> started;
  };

  explicit Program(Options opts);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the application; returns its exit status. Once per object.
  int run();

  GtkApplication* app() const { return app_.get(); }
  host::GtkHost& host() { return host_; }

 private:
  // First: the engine's socket folder is settled before anything of GLib or GTK reads it, and
  // removed only after the view and its engine are gone.
  host::RuntimeDir runtime_;
  // Made when an update's installer waits for this run to come up; it outlives the host, whose
  // start it is told of.
  Updater::StartReport report_;
  GRef<GtkApplication> app_;
  host::GtkHost host_;
  Term term_;
};

// Whether the bundle's kiosk launcher started this process: it sets LUMAVESTA_KIOSK=1 for
// everything in its session, so that a terminal started there by an update's installer script
// is in the kiosk too.
bool kioskSession();
