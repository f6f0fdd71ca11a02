#pragma once
// How a program of ours ends once its work has returned. Worker threads may still be running
// then (a register search, a server check, the update loop); they are detached and have no
// stop, and even one that has handed its result back still cleans up after it. A normal
// return would run the static destructors and the atexit handlers (OpenSSL frees its state in
// one) under them, so a late worker could touch freed memory or write
// through a path that is gone. Ending at once, after flushing standard output, leaves nothing
// half torn down: the log takes whole lines only, and the saved address is replaced atomically.
//
// _exit also skips LeakSanitizer's check at exit, so a build with AddressSanitizer runs that
// check here, the workers still running (their stacks count as roots), and ends with
// leakStatus when it finds a leak.
//
// Main thread only, as the program's last call.
#include <unistd.h>

#include <cstdio>

#include "core/sanitizers.h"

#if defined(LV_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

inline constexpr int leakStatus = 23;

[[noreturn]] inline void endProgram(int status) {
  std::fflush(nullptr);
#if defined(LV_ASAN)
  if (__lsan_do_recoverable_leak_check() != 0) {
    std::fflush(nullptr);
    ::_exit(leakStatus);
  }
#endif
  ::_exit(status);
}
