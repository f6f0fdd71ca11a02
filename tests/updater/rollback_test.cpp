// The report that a freshly installed version started, on real files and the real main context:
// when it is made, that it is made once, and that it never replaces a file or follows a link.
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "tests/support/servers.h"
#include "updater/rollback.h"

namespace {

namespace fs = std::filesystem;

using lvtest::readAll;

// Runs the main context until the file is there, for at most 30 s (the timer is set to 0 s).
bool waitForFile(const std::string& path) {
  const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!fs::exists(path) && g_get_monotonic_time() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
  return fs::exists(path);
}

TEST(StartReport, WhenItIsMade) {
  const std::string version = T::version() + "\n";
  struct Row {
    const char* what;
    const char* events;  // s: shown, E: ending after the window was shown, e: ending without
    bool timer;          // the file comes from the stay-up timer
    const char* planted;  // what is at the path before: "" nothing, "file", "link"
    std::string want;     // the file afterwards; empty: none
  } rows[] = {
      {"shown, then up for a while", "s", true, "", version},
      {"shown twice", "ss", true, "", version},
      {"the end after the window was shown", "E", false, "", version},
      {"the end without the window shown", "e", false, "", ""},
      {"the end before the stay-up time", "sE", false, "", version},
      {"the end twice", "EE", false, "", version},
      {"a file already there", "E", false, "file", "planted\n"},
      {"a link there", "E", false, "link", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    lvtest::TempDir dir;
    const std::string path = dir.file("rapor"), target = dir.file("target");
    if (std::string(row.planted) == "file") std::ofstream(path) << "planted\n";
    if (std::string(row.planted) == "link") fs::create_symlink(target, path);
    {
      Updater::StartReport report(path, 0);
      for (const char* e = row.events; *e; ++e) {
        if (*e == 's') report.shown();
        if (*e == 'E') report.ending(true);
        if (*e == 'e') report.ending(false);
      }
      if (row.timer) {
        EXPECT_TRUE(waitForFile(path));
      }
    }
    EXPECT_FALSE(fs::exists(target));
    if (std::string(row.planted) == "link") {
      EXPECT_TRUE(fs::is_symlink(path));
    } else if (row.want.empty()) {
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_EQ(readAll(path), row.want);
      if (std::string(row.planted).empty()) {
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
      }
    }
  }
}

// Nobody waits: nothing is made, whatever happens.
TEST(StartReport, NothingWithoutAPath) {
  lvtest::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  {
    Updater::StartReport report("", 0);
    report.shown();
    report.ending(true);
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The variable is read once and taken out of the environment, so nothing the terminal starts
// inherits it.
TEST(StartReport, PathTakenFromTheEnvironment) {
  ::setenv(Updater::reportVariable, "/tmp/w/rapor", 1);
  EXPECT_EQ(Updater::takeReportPath(), "/tmp/w/rapor");
  EXPECT_EQ(std::getenv(Updater::reportVariable), nullptr);
  EXPECT_EQ(Updater::takeReportPath(), "");
}

}  // namespace
