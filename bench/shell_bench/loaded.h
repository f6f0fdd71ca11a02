#pragma once
// What the benchmark reads from the programs it starts, on standard output: "step NAME NS" at
// each step of the start (NS: CLOCK_MONOTONIC in nanoseconds, the benchmark's own clock), and
// "loaded" once the view's first load has finished. Main thread.
#include <webkit/webkit.h>

#include <cstdio>
#include <ctime>

// One step of the start, with the time it was reached.
inline void printStep(const char* name) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  std::printf("step %s %lld\n", name, static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec);
  std::fflush(stdout);
}

// A "load-changed" handler of the one view: the first document committed, and its load finished.
inline void printLoaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool committed = false, once = false;
  if (event == WEBKIT_LOAD_COMMITTED && !committed) {
    committed = true;
    printStep("committed");
  }
  if (event != WEBKIT_LOAD_FINISHED || once) return;
  once = true;
  printStep("finished");
  std::printf("loaded\n");
  std::fflush(stdout);
}
