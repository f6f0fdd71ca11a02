#pragma once
// The terminal composed: the application with its id, the GTK host, the one Term, and the
// self-updater that Term starts last, whose notice is a host dialog and whose quit is the
// host's. The program entry calls it with the built-in update settings; the end-to-end update
// test calls it with a local update server.
//
// Threads: main thread only; runs the application and returns its exit status.
#include "updater/updater.h"

// opts.notice and opts.quit are set here; every other field is used as given.
int runTerminal(Updater::Options opts);
