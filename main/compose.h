#pragma once
// The terminal composed: the application with its id, the GTK host, the one Term, and the
// self-updater that Term starts last, whose notice is a host dialog and whose quit is the
// host's. The program entry calls it with the built-in update settings; the end-to-end update
// test calls it with a local update server.
//
// Threads: main thread only; runs the application and returns its exit status.
#include "updater/updater.h"

namespace host {
class Host;
}

// opts.notice and opts.quit are set here; every other field is used as given. kiosk: the
// terminal runs in the kiosk session, its window the whole output for the whole run.
int runTerminal(Updater::Options opts, bool kiosk = false);

// Starts the updater with its notice shown as a host dialog and its quit as the host's.
// host must live for the rest of the run.
void startUpdater(host::Host& host, Updater::Options opts);
