// The shell's tests keep their data folder (server file, log) in a temporary XDG data home,
// set before anything reads it and removed at the end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::string home = (std::filesystem::temp_directory_path() / "lv-shell-XXXXXX").string();
  if (!mkdtemp(home.data())) return 1;
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
