// The on-screen keyboard in the real window and engine: its keys are clicked (the GTK buttons
// activated, as a tap does), and what the page's fields hold is read back from the engine.
// Under Xvfb a window manager gives the window the focus as on a desktop, and real key presses
// go through the X server (xdotool); under weston only the pictures are taken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

const char* compositor() { return std::getenv("LV_WL_COMPOSITOR"); }

// Clicks the keys that type text, one key per character; capitals through the shift key.
void type(Terminal& t, const std::string& text) {
  static const std::vector<std::pair<std::string, std::string>> capitals = {
      {"I", "ı"}, {"İ", "i"}, {"Ş", "ş"}, {"Ç", "ç"}, {"Ğ", "ğ"}, {"Ö", "ö"}, {"Ü", "ü"}};
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    std::string c = text.substr(i, n);
    i += n;
    if (c == " ") {
      t.call("press space");
      continue;
    }
    std::optional<std::string> lower;
    for (auto& [up, low] : capitals)
      if (c == up) lower = low;
    if (!lower && c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z') lower = std::string(1, char(c[0] - 'A' + 'a'));
    if (lower) {
      t.call("press shift");
      t.call("press " + c);  // the key reads the capital while shift is down
      continue;
    }
    t.call("press " + c);
  }
}

// A real click (through the X server) on the page's element id, as a finger's tap.
void tap(Terminal& t, const std::string& id) {
  // Where the field is on the screen, once it stays there: the view may still be taking the
  // room the keys gave back (on a loaded machine, for several frames).
  const std::string where = "(function(r){return [r.left + 10, r.top + r.height / 2];})(document.getElementById('" +
                            id + "').getBoundingClientRect())";
  int x = -1, y = -1;
  json keys;
  for (int i = 0; i < 25; ++i) {
    keys = t.call("keys");
    auto rect = t.js(where);
    const int nx = keys["left"].get<int>() + int(rect[0].get<double>());
    const int ny = keys["top"].get<int>() + int(rect[1].get<double>());
    if (nx == x && ny == y) break;
    x = nx;
    y = ny;
    std::this_thread::sleep_for(200ms);
  }
  // Moved away first: a move with --sync to where the pointer already is never ends.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"mousemove", "0", "0"},
        std::vector<std::string>{"mousemove", "--sync", "--window", std::to_string(keys["xid"].get<unsigned long>()),
                                 std::to_string(x), std::to_string(y)},
        std::vector<std::string>{"click", "1"}}) {
    ASSERT_NO_FATAL_FAILURE(xdo(args));
    std::this_thread::sleep_for(200ms);  // the pointer's arrival before the button goes down
  }
}

bool keysShown(Terminal& t, bool shown) {
  for (int i = 0; i < 100; ++i) {
    // Shown keys count once GTK has laid them out: on a loaded machine that is a frame later.
    auto keys = t.call("keys");
    if (keys["shown"] == shown && (!shown || keys["height"].get<int>() > 0)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A register's page with an address field and a note field at the very bottom of the screen,
// where the keys come up; it records the input events the fields get (field, kind and text).
constexpr char registerPage[] =
    "<!doctype html><meta charset=utf-8><title>Adisyon</title>"
    "<style>body{margin:0;font:20px sans-serif}#top{padding:20px}"
    "input{font-size:22px;width:60%;margin:8px 20px;padding:8px}</style>"
    "<div id=top><h1>Masa 4</h1><label>Adres <input id=adres></label><label>Şifre <input id=pin type=password></label></div>"
    "<div id=gap></div><label>Not <input id=note></label><div style='height:20px'></div>"
    "<script>window.got=[];"
    "document.getElementById('gap').style.height=(innerHeight-document.body.scrollHeight)+'px';"
    "['adres','note'].forEach(function(id){document.getElementById(id).addEventListener('input',"
    "function(e){window.got.push(id+' '+e.inputType+' '+(e.data===null?'':e.data));});});</script>";

class Keyboard : public ::testing::Test {
 protected:
  Keyboard() {
    // Full screen-like desktop: a window manager that gives the window the focus.
    if (!compositor()) {
      wm_.emplace(std::vector<std::string>{"matchbox-window-manager", "-use_titlebar", "no"});
      std::this_thread::sleep_for(500ms);
    }
  }
  // A data folder whose keyboard choice is kept as on, as the menu leaves it.
  static std::string dataWithKeys(const std::string& name, const std::string& server = "") {
    const std::string data = freshDir(name) + "/data";
    std::filesystem::create_directories(data + "/Lumavesta");
    std::ofstream(data + "/Lumavesta/keyboard.txt") << "1";
    if (!server.empty()) std::ofstream(serverOf(data)) << server;
    return data;
  }

 private:
  std::optional<Child> wm_;
};

constexpr char searchDone[] = "document.getElementById('bulBtn').textContent == 'Yeniden ara'";
constexpr char address[] = "firma.bulut.test";
// What the register page's note holds once its text is typed and the last letter taken back.
const std::string noteKept = "İşçi Işık şiş";

// The menu entry turns it on and off and is kept; off, a focused field brings no keys, and the
// page keeps its full height.
TEST_F(Keyboard, MenuEntryTurnsItOnAndIsKept) {
  if (compositor()) GTEST_SKIP() << "a compositor run takes the pictures only";
  const std::string data = freshDir("keys-menu") + "/data";
  {
    Terminal t(data);
    ASSERT_TRUE(t.until(setupShown, 60s));
    ASSERT_TRUE(t.until(searchDone));
    json entry;
    for (auto& menu : t.call("menu"))
      if (menu["label"] == "Görünüm")
        for (auto& item : menu["items"])
          if (item.value("label", "") == "Ekran Klavyesi") entry = item;
    ASSERT_FALSE(entry.is_null()) << t.call("menu").dump();
    EXPECT_EQ(entry["action"], "app.keyboard");
    EXPECT_EQ(t.call("keys")["on"], false) << "a desktop with a keyboard starts without it";

    const int full = t.call("keys")["view"].get<int>();
    t.js("document.getElementById('srv').focus(); true");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(t.call("keys")["shown"], false);
    EXPECT_EQ(t.call("keys")["view"], full);

    t.call("action keyboard");
    EXPECT_EQ(t.call("keys")["on"], true);
    EXPECT_EQ(read(data + "/Lumavesta/keyboard.txt"), "1");
    // Turned on while a field has the focus: the keys come at once.
    EXPECT_TRUE(keysShown(t, true));
    auto keys = t.call("keys");
    EXPECT_LE(keys["view"].get<int>(), full - keys["height"].get<int>()) << keys.dump();
    EXPECT_GE(keys["height"].get<int>(), 5 * 52) << "five rows of keys a finger can hit";
    // and every key one a finger can hit: at least 52 px high.
    EXPECT_GE(keys["smallest"]["height"].get<int>(), 52) << keys["smallest"].dump();

    t.call("action keyboard");
    EXPECT_EQ(t.call("keys")["on"], false);
    EXPECT_TRUE(keysShown(t, false));
    EXPECT_EQ(read(data + "/Lumavesta/keyboard.txt"), "0");
    t.call("action keyboard");
    EXPECT_EQ(t.quit(), 0);
  }
  Terminal t(data);
  ASSERT_TRUE(t.until(setupShown, 60s));
  EXPECT_EQ(t.call("keys")["on"], true) << "kept from the last run";
}

// The kiosk session has it on without any choice made.
TEST_F(Keyboard, OnInTheKiosk) {
  if (compositor()) GTEST_SKIP() << "a compositor run takes the pictures only";
  const std::string data = freshDir("keys-kiosk") + "/data";
  Terminal t(data, {"LUMAVESTA_KIOSK=1"});
  ASSERT_TRUE(t.until(setupShown, 60s));
  EXPECT_EQ(t.call("keys")["on"], true);
}

// An address typed by clicks alone into the setup page, then "Bağlan" checks it.
TEST_F(Keyboard, TypesAnAddressIntoTheSetupPage) {
  const std::string data = dataWithKeys("keys-setup");
  Terminal t(data);
  ASSERT_TRUE(t.until(setupShown, 60s));
  ASSERT_TRUE(t.until(searchDone));
  EXPECT_FALSE(t.call("keys")["shown"]) << "no field has the focus yet";
  t.js("document.getElementById('srv').focus(); true");
  ASSERT_TRUE(keysShown(t, true));

  // A typo and its correction on the way.
  type(t, "firma.bulut.tesr");
  t.call("press back");
  type(t, "t");
  EXPECT_TRUE(t.until("document.getElementById('srv').value == '" + std::string(address) + "'", 5s))
      << t.text("document.getElementById('srv').value");
  EXPECT_TRUE(keysShown(t, true));
  picture("keyboard-setup.png");

  t.js("document.getElementById('goBtn').click(); true");
  // A cloud name, checked over HTTPS: the test network has no such host.
  EXPECT_TRUE(t.until("document.getElementById('goBtn').textContent == 'Bağlan' && "
                      "document.getElementById('err').textContent.indexOf('Sunucuya bağlanılamadı') == 0",
                      30s))
      << t.text("document.getElementById('err').textContent");
  EXPECT_EQ(t.text("document.getElementById('srv').value"), address);

  t.js("document.getElementById('srv').blur(); true");
  EXPECT_TRUE(keysShown(t, false));
}

// A register's page gets the same, as input events of typing; a field the keys come up over is
// scrolled into sight; leaving the field hides them.
TEST_F(Keyboard, TypesIntoARegisterPage) {
  lvtest::Server server;
  server.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(registerPage, "text/html");
  });
  server.start();
  const std::string data = dataWithKeys("keys-register", server.at());
  const std::string page = "http://" + server.at() + "/public/pos/login.php";
  Terminal t(data);
  ASSERT_TRUE(t.until("location.href == '" + page + "' && document.readyState == 'complete'", 60s));

  // A password field too (a register's login page): typed the same way, shown as dots.
  t.js("document.getElementById('pin').focus(); true");
  ASSERT_TRUE(keysShown(t, true));
  type(t, "4821");
  EXPECT_TRUE(t.until("document.getElementById('pin').value == '4821'", 5s));

  t.js("document.getElementById('adres').focus(); true");
  ASSERT_TRUE(keysShown(t, true));
  type(t, address);
  EXPECT_TRUE(t.until("document.getElementById('adres').value == '" + std::string(address) + "'", 5s))
      << t.text("document.getElementById('adres').value");

  // The note sits where the keys come up: once they are up, it is in sight above them.
  t.js("document.getElementById('note').focus(); true");
  ASSERT_TRUE(keysShown(t, true));
  EXPECT_TRUE(t.until("document.getElementById('note').getBoundingClientRect().bottom <= innerHeight", 10s))
      << t.js("[document.getElementById('note').getBoundingClientRect().bottom, innerHeight]").dump();
  // Turkish letters, both dotted and dotless capitals through shift, a space, a letter taken back.
  const std::string note = "İşçi Işık şişx";
  type(t, note);
  t.call("press back");
  EXPECT_TRUE(t.until("document.getElementById('note').value == '" + noteKept + "'", 5s))
      << t.text("document.getElementById('note').value") << t.js("window.got").dump();
  picture("keyboard-register.png");
  // Every key arrived as typed text, one input event per key, the way the engine delivers
  // typing; the taken-back letter as one deletion.
  json events = json::array();
  auto typed = [&events](const std::string& id, const std::string& text) {
    for (size_t i = 0; i < text.size();) {
      size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      events.push_back(id + " insertText " + text.substr(i, n));
      i += n;
    }
  };
  typed("adres", address);
  typed("note", note);
  events.push_back("note deleteContentBackward ");
  EXPECT_EQ(t.js("window.got"), events);
  EXPECT_EQ(t.js("document.getElementById('adres').value"), address) << "nothing went into the other field";

  // The close key puts them away while the field keeps the focus; a tap on a field brings
  // them back.
  t.call("press close");
  EXPECT_TRUE(keysShown(t, false));
  EXPECT_EQ(t.js("document.activeElement.id"), "note");
  if (!compositor()) {
    t.js("scrollTo(0, 0); true");  // the person scrolls back up to it
    ASSERT_TRUE(t.until("scrollY == 0", 5s));
    ASSERT_NO_FATAL_FAILURE(tap(t, "adres"));
    EXPECT_TRUE(t.until("document.activeElement.id == 'adres'", 5s))
        << t.js("[document.activeElement.id, scrollY, innerHeight]").dump() << t.call("keys").dump();
    EXPECT_TRUE(keysShown(t, true));
    // A real keyboard beside it still types, once per key, through the desktop's input method
    // (which composes a dead key with the next letter).
    const std::string xid = std::to_string(t.call("keys")["xid"].get<unsigned long>());
    const struct {
      std::vector<std::string> keys;
      const char* added;
    } presses[] = {{{"End", "slash", "9", "a"}, "/9a"}, {{"dead_circumflex", "a"}, "â"}};
    std::string want = address;
    for (auto& p : presses) {
      for (const std::vector<std::string>& args : {std::vector<std::string>{"windowfocus", "--sync", xid}, p.keys}) {
        std::vector<std::string> argv = {"timeout", "10", "xdotool"};
        // A key the keymap lacks (the dead key) is mapped onto a spare key code just before it is
        // sent; a slow terminal (the ASan build) read the next key before that change at xdotool's
        // usual pace of 12 ms.
        if (args[0] != "windowfocus") argv.insert(argv.end(), {"key", "--delay", "250"});
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = lvtest::run(argv);
        ASSERT_EQ(r.exit, 0) << r.err;
      }
      want += p.added;
      EXPECT_TRUE(t.until("document.getElementById('adres').value == '" + want + "'", 5s))
          << t.text("document.getElementById('adres').value");
    }
  }
  t.js("document.activeElement.blur(); true");
  EXPECT_TRUE(keysShown(t, false));
  EXPECT_EQ(t.js("document.getElementById('note').value"), noteKept);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The Enter key sends Enter to the focused field: a register's search box submits its form, a
// login field's own key handler runs, a text area gets a new line.
TEST_F(Keyboard, EnterSubmitsAForm) {
  lvtest::Server server;
  server.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><meta charset=utf-8><title>Ürünler</title>"
                    "<form action='/ara'><input id=q name=q><button>Ara</button></form>"
                    "<input id=pin><textarea id=not></textarea>"
                    "<script>window.keys = [];"
                    "document.getElementById('pin').addEventListener('keydown', function (e) {"
                    "  if (e.key == 'Enter') window.keys.push('pin ' + this.value); });</script>",
                    "text/html");
  });
  server.routes().Get("/ara", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<!doctype html><meta charset=utf-8><title>aranan " + req.get_param_value("q") + "</title>",
                    "text/html; charset=utf-8");
  });
  server.start();
  const std::string data = dataWithKeys("keys-enter", server.at());
  Terminal t(data);
  ASSERT_TRUE(t.until("location.pathname == '/public/pos/login.php' && document.readyState == 'complete'", 60s));

  t.js("document.getElementById('not').focus(); true");
  ASSERT_TRUE(keysShown(t, true));
  type(t, "az");
  t.call("press enter");
  type(t, "su");
  EXPECT_TRUE(t.until("document.getElementById('not').value == 'az\\nsu'", 5s))
      << t.js("document.getElementById('not').value").dump();

  t.js("document.getElementById('pin').focus(); true");
  type(t, "12");
  t.call("press enter");
  EXPECT_TRUE(t.until("window.keys.join() == 'pin 12'", 5s)) << t.js("window.keys").dump();

  t.js("document.getElementById('q').focus(); true");
  type(t, "çay");
  t.call("press enter");
  EXPECT_TRUE(t.until("location.pathname == '/ara' && document.title == 'aranan çay'", 10s))
      << t.text("location.href + ' ' + document.title");
}

// A page's prompt is the terminal's own dialog: its field takes the on-screen keys, and the
// answer, or a cancel, reaches the page.
TEST_F(Keyboard, PromptAnsweredByTaps) {
  lvtest::Server server;
  server.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><meta charset=utf-8><title>Masa</title>"
                    "<script>function sor() { setTimeout(function () {"
                    "  window.cevap = prompt('Kaç kişi?', '2'); document.title = 'cevap'; }, 0); return true; }"
                    "</script>",
                    "text/html");
  });
  server.start();
  const std::string data = dataWithKeys("keys-prompt", server.at());
  Terminal t(data);
  ASSERT_TRUE(t.until("location.pathname == '/public/pos/login.php' && document.readyState == 'complete'", 60s));
  auto dialog = [&] {
    json all;
    for (int i = 0; i < 100; ++i) {
      all = t.call("dialogs");
      if (!all.empty()) return all[0];
      std::this_thread::sleep_for(100ms);
    }
    return json();
  };

  t.js("sor()");
  json d = dialog();
  ASSERT_FALSE(d.is_null()) << "no dialog for the prompt";
  EXPECT_EQ(d["title"], "Lumavesta");
  EXPECT_EQ(d["text"], "Kaç kişi?");
  EXPECT_EQ(d["buttons"], json({"Tamam", "Vazgeç"}));
  EXPECT_EQ(d["entry"], "2");
  ASSERT_TRUE(keysShown(t, true)) << "the field brought no keys";
  t.call("press back");
  type(t, "4 çocuk");
  EXPECT_EQ(t.call("dialogs")[0]["entry"], "4 çocuk");
  picture("keyboard-prompt.png");
  t.call("press enter");  // as Tamam
  ASSERT_TRUE(t.until("document.title == 'cevap'", 10s));
  EXPECT_EQ(t.js("window.cevap"), "4 çocuk");
  EXPECT_TRUE(keysShown(t, false)) << "the keys stayed after the dialog";

  t.js("document.title = ''; sor()");
  ASSERT_FALSE(dialog().is_null());
  type(t, "9");
  t.call("respond 1");  // Vazgeç
  ASSERT_TRUE(t.until("document.title == 'cevap'", 10s));
  EXPECT_EQ(t.js("window.cevap"), nullptr);
}

}  // namespace
}  // namespace e2e
