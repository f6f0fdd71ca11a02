// A stand-in for the running terminal in the installation tests. It is copied into a bundle's
// bin/ folder, so that T::bundle() and T::res() are that bundle's, and then does what the end of
// an update check does: verify the package with the bundle's update key, install it, and quit
// through the main loop. Once the quit has been handled it waits for its standard input to
// close before it ends, so a test decides when "the terminal" is gone.
//   standin VERSION PACKAGE SIGNATURE
// LV_TEST_UPDATE_REPORT: seconds the installer waits for the new version's report (default 90).
// Exit status: 0 installed and quit; 10 install() failed (and quit was never asked);
// 11 the signature did not verify; 2 bad usage or unreadable package.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/gptr.h"
#include "core/post.h"
#include "updater/install.h"
#include "updater/script.h"
#include "updater/verify.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: standin VERSION PACKAGE SIGNATURE\n");
    return 2;
  }
  const std::string version = argv[1], signature = argv[3];
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in) return 2;
  const std::string package = std::move(ss).str();

  GPtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
  int status = 0;
  bool quitAsked = false;
  auto end = [&](int code) {
    status = code;
    g_main_loop_quit(loop.get());
  };
  // The updater thread of the real terminal; results reach the main loop only through T::post.
  std::thread updater([&] {
    if (!Updater::verify(package, signature)) {
      T::post([&] { end(11); });
      return;
    }
    const char* wait = std::getenv("LV_TEST_UPDATE_REPORT");
    bool ok = Updater::install(
        version, package, "",
        [&] {
          quitAsked = true;
          end(0);
        },
        wait && *wait ? std::atoi(wait) : Updater::reportSeconds);
    if (!ok) T::post([&] { end(10); });
  });
  g_main_loop_run(loop.get());
  updater.join();
  if (quitAsked) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
  }
  return status;
}
