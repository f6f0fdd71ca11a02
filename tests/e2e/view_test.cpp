// The "Görünüm" menu in the real window: real key presses and mouse clicks (xdotool, through
// the X server), read back from the engine, the window and the data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

std::string zoomOf(const std::string& data) { return read(data + "/Lumavesta/zoom.txt"); }

// Keys go where the X server's focus is: the window, with the pointer over the page.
void key(Terminal& t, const std::string& keys) {
  const std::string xid = std::to_string(t.call("state")["xid"].get<unsigned long>());
  ASSERT_NO_FATAL_FAILURE(xdo({"windowfocus", "--sync", xid}));
  ASSERT_NO_FATAL_FAILURE(xdo({"key", "--clearmodifiers", keys}));
}

// A click on the shown widget that reads label, wherever it is (menu bar or an open menu).
void click(Terminal& t, const std::string& label) {
  json at;
  for (int i = 0; i < 50; ++i) {  // an opening menu needs a moment to be placed
    try {
      at = t.call("where " + label);
      break;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(at.is_null()) << "nothing shown reads " << label;
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", "--sync", "--window", std::to_string(at["xid"].get<unsigned long>()),
                               std::to_string(at["x"].get<int>()), std::to_string(at["y"].get<int>())}));
  std::this_thread::sleep_for(200ms);  // the pointer's arrival, for menus that open on hover
  ASSERT_NO_FATAL_FAILURE(xdo({"click", "1"}));
}

bool zoomIs(Terminal& t, double level) {
  for (int i = 0; i < 50; ++i) {
    if (std::abs(t.call("state")["zoom"].get<double>() - level) < 1e-6) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool fullScreenIs(Terminal& t, bool on) {
  for (int i = 0; i < 50; ++i) {
    if (t.call("state")["fullscreen"] == on) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Full screen is a request to the window manager, as on a desktop; a bare X server has none.
// matchbox is small and follows the desktop's full screen protocol. Its own key bindings (F11
// among them) are left out, so every key reaches the terminal as on a desktop.
std::string noKeys() {
  const std::string file = freshDir("matchbox") + "/kbdconfig";
  std::ofstream(file) << "# no key bindings of the window manager's own\n";
  return file;
}

class View : public ::testing::Test {
 protected:
  View() : wm_({"matchbox-window-manager", "-use_titlebar", "no", "-kbdconfig", noKeys()}) {
    std::this_thread::sleep_for(500ms);  // managing the screen before the window maps
  }

 private:
  Child wm_;
};

// In the kiosk session the window is full screen from the start, F11 does not leave it, and a
// request to close the window (a title bar's button, the compositor) is refused; Ctrl+Q still
// ends the terminal, which the session then brings back.
TEST_F(View, TheKioskWindowStaysFullScreenAndOpen) {
  Terminal t(freshDir("view-kiosk") + "/data", {"LUMAVESTA_KIOSK=1"});
  ASSERT_TRUE(t.until(setupShown, 60s));
  EXPECT_TRUE(fullScreenIs(t, true)) << "not full screen from the start";
  ASSERT_NO_FATAL_FAILURE(key(t, "F11"));
  EXPECT_FALSE(fullScreenIs(t, false)) << "F11 left full screen";
  t.call("close");
  std::this_thread::sleep_for(1s);
  auto state = t.call("state");
  EXPECT_TRUE(state["visible"].get<bool>()) << "the window closed";
  EXPECT_TRUE(state["fullscreen"].get<bool>());
  EXPECT_TRUE(state["menubar"].get<bool>()) << "the menu bar stays in the kiosk";
  ASSERT_NO_FATAL_FAILURE(key(t, "ctrl+q"));
  EXPECT_EQ(t.ended(20s), 0) << "Ctrl+Q did not end the terminal";
}

TEST_F(View, KeysOnTheSetupPage) {
  const std::string data = freshDir("view-keys") + "/data";
  {
    Terminal t(data);
    ASSERT_TRUE(t.until(setupShown, 60s));
    const int width = t.js("window.innerWidth").get<int>();

    const struct {
      const char* keys;
      double zoom;
      const char* kept;
    } steps[] = {
        {"ctrl+plus", 1.10, "110"}, {"ctrl+equal", 1.25, "125"}, {"ctrl+minus", 1.10, "110"},
        {"ctrl+0", 1.0, "100"},     {"ctrl+equal", 1.10, "110"},
    };
    for (auto& s : steps) {
      ASSERT_NO_FATAL_FAILURE(key(t, s.keys));
      EXPECT_TRUE(zoomIs(t, s.zoom)) << s.keys;
      EXPECT_EQ(zoomOf(data), s.kept) << s.keys;
    }
    // The engine lays the page out larger: fewer CSS pixels across the same window.
    EXPECT_NEAR(t.js("window.innerWidth").get<double>(), width / 1.10, 2.0);

    // Reload fills the setup page again: the page's own state is gone, the page is back.
    for (const char* keys : {"F5", "ctrl+r"}) {
      t.js("window.mark = 1; true");
      ASSERT_NO_FATAL_FAILURE(key(t, keys));
      EXPECT_TRUE(t.until(std::string(setupShown) + " && typeof window.mark == 'undefined'", 10s)) << keys;
    }

    ASSERT_NO_FATAL_FAILURE(key(t, "F11"));
    EXPECT_TRUE(fullScreenIs(t, true));
    ASSERT_NO_FATAL_FAILURE(key(t, "F11"));
    EXPECT_TRUE(fullScreenIs(t, false));
    EXPECT_EQ(t.quit(), 0);
  }
  // The level applies from the next start on, to the first page already.
  Terminal t(data);
  ASSERT_TRUE(t.until(setupShown, 60s));
  EXPECT_TRUE(zoomIs(t, 1.10));
}

// A register's page that binds the view menu's keys itself gets them, and the terminal does
// nothing with them; a page that does not gets the menu's behaviour, as in a browser.
TEST_F(View, ThePageGetsTheViewKeysFirst) {
  std::atomic<int> loads{0};
  lvtest::Server server;
  server.routes().Get("/public/pos/login.php", [&loads](const httplib::Request&, httplib::Response& res) {
    ++loads;
    res.set_content(
        "<!doctype html><meta charset=utf-8><p>tuşlar</p><script>window.got = [];"
        "var own = location.search.indexOf('kendi') >= 0;"
        "document.addEventListener('keydown', function(e) {"
        "  if (['Control', 'Shift'].indexOf(e.key) >= 0) return;"
        "  window.got.push((e.ctrlKey ? 'ctrl+' : '') + e.key); if (own) e.preventDefault(); });</script>",
        "text/html");
  });
  server.start();
  const std::string data = freshDir("view-page-keys") + "/data";
  std::filesystem::create_directories(data + "/Lumavesta");
  std::ofstream(data + "/Lumavesta/server.txt") << server.at();
  const std::string page = "http://" + server.at() + "/public/pos/login.php";

  Terminal t(data);
  ASSERT_TRUE(t.until("location.href == '" + page + "' && document.readyState == 'complete'", 60s));
  t.js("location.href = '" + page + "?kendi'");
  ASSERT_TRUE(t.until("location.search == '?kendi' && document.readyState == 'complete'"));
  const int before = loads;
  for (const char* keys : {"F5", "ctrl+r", "F11", "ctrl+0", "ctrl+minus", "ctrl+plus", "ctrl+equal"})
    ASSERT_NO_FATAL_FAILURE(key(t, keys));
  EXPECT_TRUE(t.until("window.got.length == 7", 10s)) << t.js("window.got").dump();
  std::this_thread::sleep_for(1s);  // anything the terminal would do with them has happened
  EXPECT_EQ(t.js("window.got"), json::parse(R"(["F5", "ctrl+r", "F11", "ctrl+0", "ctrl+-", "ctrl++", "ctrl+="])"))
      << "the page was reloaded, or a key did not reach it";
  EXPECT_EQ(loads, before);
  EXPECT_TRUE(zoomIs(t, 1.0));
  EXPECT_EQ(zoomOf(data), "");
  EXPECT_TRUE(fullScreenIs(t, false));

  // A page that only listens: F5 reloads it, Ctrl+= zooms.
  t.js("location.href = '" + page + "'");
  ASSERT_TRUE(t.until("location.search == '' && document.readyState == 'complete'"));
  t.js("window.mark = 1; true");
  ASSERT_NO_FATAL_FAILURE(key(t, "F5"));
  EXPECT_TRUE(t.until("typeof window.mark == 'undefined' && document.readyState == 'complete'", 10s));
  ASSERT_NO_FATAL_FAILURE(key(t, "ctrl+equal"));
  EXPECT_TRUE(zoomIs(t, 1.10));
  EXPECT_EQ(zoomOf(data), "110");
  EXPECT_EQ(t.quit(), 0);
}

TEST_F(View, ClicksOnTheMenuOnAServerPage) {
  const std::string ip = net("LV_IP_A");
  Sim sim(net("LV_NS_A"), {"--name", "Kasa 1"});
  const std::string data = freshDir("view-clicks") + "/data";
  std::filesystem::create_directories(data + "/Lumavesta");
  std::ofstream(data + "/Lumavesta/server.txt") << ip << ":8095";
  const std::string page = "http://" + ip + ":8095/public/pos/login.php";

  Terminal t(data);
  ASSERT_TRUE(t.until("location.href == '" + page + "' && document.readyState == 'complete'", 60s));

  ASSERT_NO_FATAL_FAILURE(click(t, "Görünüm"));
  t.call("where Yakınlaştır");  // the menu is open
  picture("view-menu.png");
  ASSERT_NO_FATAL_FAILURE(click(t, "Yakınlaştır"));
  EXPECT_TRUE(zoomIs(t, 1.10));
  ASSERT_NO_FATAL_FAILURE(click(t, "Görünüm"));
  ASSERT_NO_FATAL_FAILURE(click(t, "Yakınlaştır"));
  EXPECT_TRUE(zoomIs(t, 1.25));
  ASSERT_NO_FATAL_FAILURE(click(t, "Görünüm"));
  ASSERT_NO_FATAL_FAILURE(click(t, "Uzaklaştır"));
  EXPECT_TRUE(zoomIs(t, 1.10));
  ASSERT_NO_FATAL_FAILURE(click(t, "Görünüm"));
  ASSERT_NO_FATAL_FAILURE(click(t, "Gerçek Boyut"));
  EXPECT_TRUE(zoomIs(t, 1.0));
  EXPECT_EQ(zoomOf(data), "100");

  // Reload asks the register for its page again.
  while (sim.line(500ms)) {
  }
  t.js("window.mark = 1; true");
  ASSERT_NO_FATAL_FAILURE(click(t, "Görünüm"));
  ASSERT_NO_FATAL_FAILURE(click(t, "Yeniden Yükle"));
  EXPECT_TRUE(t.until("typeof window.mark == 'undefined' && location.href == '" + page +
                          "' && document.readyState == 'complete'",
                      15s));
  bool asked = false;
  while (auto l = sim.line(2s)) asked |= l->rfind("http GET /public/pos/login.php 200", 0) == 0;
  EXPECT_TRUE(asked);

  ASSERT_NO_FATAL_FAILURE(click(t, "Görünüm"));
  ASSERT_NO_FATAL_FAILURE(click(t, "Tam Ekran"));
  EXPECT_TRUE(fullScreenIs(t, true));
  ASSERT_NO_FATAL_FAILURE(click(t, "Görünüm"));
  ASSERT_NO_FATAL_FAILURE(click(t, "Tam Ekran"));
  EXPECT_TRUE(fullScreenIs(t, false));
  EXPECT_EQ(t.quit(), 0);
}

}  // namespace
}  // namespace e2e
