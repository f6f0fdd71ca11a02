// Entry of the core tests: each run gets a data folder of its own, so nothing that a test logs
// or saves lands in the user's real one. Set before anything asks GLib for the folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/sandbox.h"

int main(int argc, char** argv) {
  sandbox::TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
