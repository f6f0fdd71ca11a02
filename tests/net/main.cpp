// Entry of the network tests. They broadcast, so they run only inside the test network that
// scripts/netns made, and fail at once anywhere else. Each run logs into a data folder of its
// own, set before anything asks GLib for the folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/net/sim.h"
#include "tests/support/servers.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!nettest::inTestNetwork()) {
    std::fprintf(stderr, "net_tests: refusing to broadcast outside the test network; run it as\n"
                         "  scripts/netns --registers 16 -- net_tests\n");
    return 1;
  }
  lvtest::TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  return RUN_ALL_TESTS();
}
