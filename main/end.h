#pragma once
// How the program ends once its application has returned. Worker threads may still be running
// then (a register search, a server check, the update loop); they are detached and have no
// stop. A normal return would run the static destructors and the atexit handlers (OpenSSL
// frees its state in one) under them, so a late worker could touch freed memory or write
// through a path that is gone. Ending at once, after flushing standard output, leaves nothing
// half torn down: the log takes whole lines only, and the saved address is replaced atomically.
//
// Main thread only, as the program's last call.
#include <unistd.h>

#include <cstdio>

[[noreturn]] inline void endProgram(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}
