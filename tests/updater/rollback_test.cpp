// The report that a freshly installed version started, on real files and the real main context:
// when it is made, that it is made once, and that it never replaces a file or follows a link. And
// what a rollback leaves: the refusal record and the report's address.
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "tests/support/servers.h"
#include "updater/manifest.h"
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

// One failed start refuses a version for a day, then it is offered once more; a second failed
// start refuses it for good. Lines of an earlier version carry no time.
TEST(Refused, OneFailureIsForADayTwoAreForGood) {
  using Updater::Refusal;
  const std::int64_t day = Updater::retryAfterSeconds, now = 1'800'000'000;
  const struct {
    std::string record, v;
    std::int64_t unstamped;
    Refusal want;
  } rows[] = {
      {"", "2.0.0", 0, Refusal::none},
      {"1.9.0 " + std::to_string(now - 10) + "\n", "2.0.0", 0, Refusal::none},
      {"2.0.0 " + std::to_string(now - 10) + "\n", "2.0.0", 0, Refusal::refused},
      {"2.0.0 " + std::to_string(now - day + 1) + "\n", "2.0.0", 0, Refusal::refused},
      {"2.0.0 " + std::to_string(now - day) + "\n", "2.0.0", 0, Refusal::retry},
      {"2.0.0 " + std::to_string(now - 3 * day) + "\n2.0.0 " + std::to_string(now - 2 * day) + "\n", "2.0.0", 0,
       Refusal::refused},
      {"2.0.0\n", "2.0.0", now - 60, Refusal::refused},  // unstamped: the file's last change
      {"2.0.0\n", "2.0.0", now - 2 * day, Refusal::retry},
      {"2.0.0 soon\n", "2.0.0", now - 2 * day, Refusal::retry},  // a stamp that is no number
      {"2.0.0 " + std::to_string(now - 2 * day), "2.0.0", 0, Refusal::retry},  // no final line feed
      {"2.0.0 " + std::to_string(now) + "\n", "2.0", 0, Refusal::none},      // the numbers, not a prefix
      {"2.0.0 " + std::to_string(now) + "\n", "", 0, Refusal::none},
      // Lines that an earlier version wrote for another spelling of the same numbers.
      {"2.0.00 " + std::to_string(now - 10) + "\n", "2.0.0", 0, Refusal::refused},
      {"02.0.0. " + std::to_string(now - 10) + "\n", "2.0.0", 0, Refusal::refused},
      {"2.0.0 " + std::to_string(now - 3 * day) + "\n2.0.0. " + std::to_string(now - 2 * day) + "\n", "2.0.0", 0,
       Refusal::refused},
      {"2.0.0-beta " + std::to_string(now - 10) + "\n", "2.0.0", 0, Refusal::none},
      {"2.0.0 " + std::to_string(now - 10) + "\n", "2.0.0-beta", 0, Refusal::none},
  };
  for (const auto& r : rows)
    EXPECT_EQ(Updater::refusal(r.record, r.v, now, r.unstamped), r.want) << "[" << r.record << "] " << r.v;
}

TEST(Refused, RecordedVersionsAndTheRollbackNote) {
  lvtest::TempDir d;
  EXPECT_FALSE(Updater::refused("2.0.0", d.path()));
  std::ofstream(d.file(Updater::refusedFile)) << "1.5.0\n2.0.0\n";
  EXPECT_TRUE(Updater::refused("2.0.0", d.path()));
  EXPECT_TRUE(Updater::refused("1.5.0", d.path()));
  EXPECT_FALSE(Updater::refused("2.0", d.path())) << "the numbers, not a prefix";
  EXPECT_FALSE(Updater::refused("2.0.1", d.path()));
  EXPECT_FALSE(Updater::refused("", d.path()));
}

// The rollback report's address: one request, whatever the version text holds.
TEST(RollbackReport, Address) {
  EXPECT_EQ(Updater::reportUrl("https://u.example", "2.1.0"),
            std::string("https://u.example/orbeno-terminal/rapor/geri-alindi?v=2.1.0&p=") + Updater::platformKey);
  EXPECT_EQ(Updater::reportUrl("https://u.example", "2.1 &x"),
            std::string("https://u.example/orbeno-terminal/rapor/geri-alindi?v=2.1%20%26x&p=") + Updater::platformKey);
}

}  // namespace
