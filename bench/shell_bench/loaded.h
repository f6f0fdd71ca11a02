#pragma once
// What the benchmark waits for from the programs it starts: "loaded" on standard output once the
// view's first load has finished. Main thread.
#include <webkit/webkit.h>

#include <cstdio>

// A "load-changed" handler of the one view.
inline void printLoaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool once = false;
  if (event != WEBKIT_LOAD_FINISHED || once) return;
  once = true;
  std::printf("loaded\n");
  std::fflush(stdout);
}
