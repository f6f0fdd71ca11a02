// The real program as it ships: it starts, writes its start line, shows its window, and hands
// a second launch to the running one. It reads no switches, so it is looked at from outside.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

int startLines(const std::string& log) {
  int n = 0;
  for (auto& l : lines(log)) n += l.find("] Lumavesta " LV_VERSION_TEXT " başlıyor") != std::string::npos;
  return n;
}

TEST(Program, StartsShowsItsWindowAndTakesOverASecondLaunch) {
  const std::string dir = freshDir("program");
  const std::string data = dir + "/data", log = data + "/Lumavesta/garson-log.txt";
  Child first({LV_TERMINAL}, {"XDG_DATA_HOME=" + data});

  // The window is there once the display lists a window titled Lumavesta.
  bool shown = false;
  std::string tree;
  for (int i = 0; i < 120 && !shown; ++i) {
    tree = lvtest::run({"timeout", "20", "xwininfo", "-root", "-tree"}).out;
    shown = tree.find("\"Lumavesta\": (") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(shown) << "no window titled Lumavesta:\n" << tree;
  EXPECT_EQ(startLines(log), 1) << read(log);
  // The screen comes to show the blue of the setup page, not an empty black or white surface
  // (pages are white until their own background is drawn, which a loaded machine takes a while
  // to do).
  const std::string shot = dir + "/screen.png";
  float r = 0, g = 0, b = 0;
  std::string mean;
  for (int i = 0; i < 60 && !(b > r + 0.2f); ++i) {
    if (i) std::this_thread::sleep_for(500ms);
    ASSERT_EQ(lvtest::run({"timeout", "20", "import", "-window", "root", shot}).exit, 0);
    auto m = lvtest::run({"convert", shot, "-format", "%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]", "info:"});
    mean = m.out;
    ASSERT_EQ(std::sscanf(mean.c_str(), "%f %f %f", &r, &g, &b), 3) << m.out << m.err;
  }
  EXPECT_GT(b, r + 0.2f) << mean;

  Child second({LV_TERMINAL}, {"XDG_DATA_HOME=" + data});
  auto status = second.wait(30s);
  ASSERT_TRUE(status) << "a second launch kept running beside the first";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(first.wait(0ms)) << "the first one ended";
  EXPECT_EQ(startLines(log), 1) << "the second launch started a terminal of its own\n" << read(log);
  first.kill(SIGTERM);
}

// Installed for a user from an unpacked release, the terminal starts from its menu entry: the
// desktop's own launcher (gio launch) runs the entry's Exec, the installed AppRun.
TEST(Program, MenuEntryStartsTheInstalledTerminal) {
  const std::string dir = freshDir("installed");
  const std::string home = dir + "/home", bundle = home + "/.local/opt/Lumavesta.app";
  const std::string log = home + "/.local/share/Lumavesta/garson-log.txt";
  const std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=", "XDG_CONFIG_HOME="};
  ASSERT_EQ(Child({LV_CMAKE, "--install", LV_BUILD_DIR, "--prefix", dir + "/rel/Lumavesta.app"}).wait(120s), 0);
  ASSERT_EQ(Child({dir + "/rel/Lumavesta.app/bin/lumavesta-tool", "install", "--autostart"}, env).wait(60s), 0);
  EXPECT_TRUE(lines(home + "/.config/autostart/app.lumavesta.Terminal.desktop").size() > 3);

  ASSERT_EQ(Child({"gio", "launch", home + "/.local/share/applications/app.lumavesta.Terminal.desktop"}, env).wait(30s), 0);
  bool shown = false;
  for (int i = 0; i < 120 && !shown; ++i) {
    shown = startLines(log) == 1 &&
            lvtest::run({"timeout", "20", "xwininfo", "-root", "-tree"}).out.find("\"Lumavesta\": (") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(shown) << read(log);
  // The one started is the installed copy; it is not this test's child, so it is found by its path.
  auto found = lvtest::run({"pgrep", "-xf", bundle + "/bin/lumavesta"});
  EXPECT_EQ(found.exit, 0) << "no terminal running from " << bundle;
  for (std::istringstream pids(found.out); pids >> std::ws && !pids.eof();) {
    pid_t pid = 0;
    if (pids >> pid) ::kill(pid, SIGTERM);
  }
  // Gone before the next test starts a terminal of its own: one still leaving the session bus
  // would take that one's launch as a second launch and fail it.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = lvtest::run({"pgrep", "-xf", bundle + "/bin/lumavesta"}).exit != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  if (!gone) lvtest::run({"pkill", "-KILL", "-xf", bundle + "/bin/lumavesta"});
  EXPECT_TRUE(gone) << "the installed terminal did not end on TERM";
}

}  // namespace
}  // namespace e2e
