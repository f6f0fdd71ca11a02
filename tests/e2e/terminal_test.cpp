// The terminal end to end: the real window and engine under Xvfb, the real discovery and
// server check, register simulators in the register hosts of the test network. Each test
// reads what the page shows through the engine, and the data folder the terminal wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

constexpr char noRegisterText[] =
    "Bu ağda kasa bulunamadı. Kasanın açık olduğundan ve bu bilgisayarın dükkânın ağına bağlı olduğundan emin "
    "olun ya da adresi aşağıya yazın.";

constexpr char searchDone[] = "document.getElementById('bulBtn').textContent == 'Yeniden ara'";

bool logHas(const std::string& data, const std::string& message) {
  for (auto& l : lines(logOf(data)))
    if (l.size() > 22 && l.compare(22, std::string::npos, message) == 0) return true;
  return false;
}

bool logHasPrefix(const std::string& data, const std::string& start) {
  for (auto& l : lines(logOf(data)))
    if (l.size() > 22 && l.compare(22, start.size(), start) == 0) return true;
  return false;
}

std::string registerUrl(const std::string& ip) { return "http://" + ip + ":8095/public/pos/login.php"; }

// First start, a register found and connected, the next start straight to it, and the
// setup page back with the fixed text once the register has gone.
TEST(Terminal, FindConnectRestartAndLoseTheRegister) {
  const std::string ip = net("LV_IP_A");
  const std::string data = freshDir("story") + "/data";  // not there yet: the first start makes it
  Sim sim(net("LV_NS_A"), {"--name", "Kasa 1"});

  {
    Terminal t(data);
    ASSERT_TRUE(t.until(setupShown, 60s)) << "no setup page at first start";
    auto log = lines(logOf(data));
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::regex_match(log[0], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] Lumavesta )" +
                                                    std::string(LV_VERSION_TEXT) + " başlıyor")))
        << log[0];
    EXPECT_EQ(t.text("document.querySelector('h1').textContent"), "Lumavesta");
    EXPECT_EQ(t.text("getComputedStyle(document.getElementById('err')).display"), "none");

    auto state = t.call("state");
    EXPECT_EQ(state["title"], "Lumavesta");
    EXPECT_EQ(state["menubar"], true);
    // The whole screen: no panels there, and on Wayland the compositor's size, not one of its own.
    auto [width, height] = screenSize();
    EXPECT_TRUE(t.until("innerWidth == " + std::to_string(width)));
    state = t.call("state");
    EXPECT_EQ(state["width"], width);
    EXPECT_EQ(state["height"], height);

    ASSERT_TRUE(t.until(searchDone)) << "the search never ended";
    ASSERT_EQ(t.js("document.querySelectorAll('#kasalar .k').length"), 1);
    EXPECT_EQ(t.text("document.querySelector('#kasalar .k').textContent"), "Kasa 1" + ip + ":8095");
    // One register and no saved address: its address is put into the field, not connected.
    EXPECT_EQ(t.text("document.getElementById('srv').value"), ip + ":8095");
    EXPECT_EQ(t.text("location.href"), "about:blank");
    picture("setup-found.png");

    t.js("document.querySelector('#kasalar .k').click()");
    ASSERT_TRUE(t.until("location.href == '" + registerUrl(ip) + "' && document.readyState == 'complete'"))
        << t.text("location.href");
    EXPECT_EQ(t.text("document.querySelector('h1').textContent"), "Kasa 1");
    EXPECT_EQ(read(serverOf(data)), ip + ":8095");
    EXPECT_TRUE(logHas(data, "adres kaydedildi: " + ip + ":8095"));
    EXPECT_TRUE(std::regex_search(t.text("navigator.userAgent"), std::regex(" LumavestaTerminal/" +
                                                                            std::string(LV_VERSION_TEXT) + "$")));
    picture("server-page.png");
    EXPECT_EQ(t.quit(), 0);
  }

  {
    Terminal t(data);
    ASSERT_TRUE(t.until("location.href == '" + registerUrl(ip) + "' && document.readyState == 'complete'", 60s));
    EXPECT_EQ(t.js("history.length"), 1) << "the setup page came first";
    EXPECT_TRUE(logHas(data, "kayıtlı adres: " + ip + ":8095"));
    // The saved address follows the start line directly; the window's own lines come after.
    auto log = lines(logOf(data));
    size_t startAt = 0;  // this run's start line
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].find("] Lumavesta " LV_VERSION_TEXT " başlıyor") != std::string::npos) startAt = i;
    ASSERT_LT(startAt + 1, log.size());
    EXPECT_EQ(log[startAt + 1].substr(22), "kayıtlı adres: " + ip + ":8095") << log[startAt + 1];

    sim.stop();
    t.call("reload");
    ASSERT_TRUE(t.until(std::string(setupShown) + " && getComputedStyle(document.getElementById('err')).display == 'block'"));
    EXPECT_EQ(t.text("document.getElementById('err').textContent"), failedText);
    EXPECT_EQ(t.text("document.getElementById('srv').value"), ip + ":8095");
    EXPECT_TRUE(logHasPrefix(data, "sayfa açılamadı: ")) << read(logOf(data));
    bool named = false;
    for (auto& l : lines(logOf(data)))
      named |= l.find("sayfa açılamadı: ") != std::string::npos && l.find("(" + registerUrl(ip) + ")") != std::string::npos;
    EXPECT_TRUE(named) << read(logOf(data));
    ASSERT_TRUE(t.until(searchDone));
    picture("setup-error.png");
    EXPECT_EQ(read(serverOf(data)), ip + ":8095") << "a failed load keeps the saved address";
  }
}

TEST(Terminal, NoRegisterOnTheNetwork) {
  const std::string data = freshDir("empty") + "/data";
  Terminal t(data);
  ASSERT_TRUE(t.until(setupShown, 60s));
  ASSERT_TRUE(t.until(searchDone));
  EXPECT_EQ(t.text("document.querySelector('#kasalar .note').textContent"), noRegisterText);
  EXPECT_EQ(t.text("document.getElementById('srv').value"), "");
  picture("setup-empty.png");
  EXPECT_TRUE(logHasPrefix(data, "kasa arama: ")) << read(logOf(data));
}

TEST(Terminal, RegisterNameWithMarkupIsShownAsText) {
  const std::string name = "<b>Kasa</b> & \"Bar\" <img src=x onerror=\"document.title='x'\">";
  Sim sim(net("LV_NS_B"), {"--name", name});
  const std::string data = freshDir("markup") + "/data";
  Terminal t(data);
  ASSERT_TRUE(t.until(setupShown, 60s));
  ASSERT_TRUE(t.until(searchDone));
  ASSERT_EQ(t.js("document.querySelectorAll('#kasalar .k').length"), 1);
  EXPECT_EQ(t.text("document.querySelector('#kasalar .k').firstChild.textContent"), name);
  EXPECT_EQ(t.js("document.querySelectorAll('#kasalar b, #kasalar img').length"), 0);
  EXPECT_EQ(t.text("document.title"), "Lumavesta");
}

// The menu bar, the page's dialogs and a crashed content process, in the real window.
TEST(Terminal, MenuDialogsAndCrash) {
  const std::string data = freshDir("menu") + "/data";
  Terminal t(data);
  ASSERT_TRUE(t.until(setupShown, 60s));

  json menu = t.call("menu");
  json expected = json::parse(R"([
    {"label": "Lumavesta", "items": [
      {"label": "Bağlantı Ayarı…", "action": "app.setup", "accels": ["<Control>comma"]},
      {"separator": true},
      {"label": "Lumavesta'dan Çık", "action": "app.quit", "accels": ["<Control>q"]}]},
    {"label": "Düzen", "items": [
      {"label": "Kes", "action": "app.cut", "accels": ["<Control>x"]},
      {"label": "Kopyala", "action": "app.copy", "accels": ["<Control>c"]},
      {"label": "Yapıştır", "action": "app.paste", "accels": ["<Control>v"]},
      {"label": "Tümünü Seç", "action": "app.select-all", "accels": ["<Control>a"]}]},
    {"label": "Görünüm", "items": [
      {"label": "Yeniden Yükle", "action": "app.reload", "accels": [], "shown": "<Control>r"},
      {"separator": true},
      {"label": "Yakınlaştır", "action": "app.zoom-in", "accels": [], "shown": "<Control>plus"},
      {"label": "Uzaklaştır", "action": "app.zoom-out", "accels": [], "shown": "<Control>minus"},
      {"label": "Gerçek Boyut", "action": "app.zoom-reset", "accels": [], "shown": "<Control>0"},
      {"separator": true},
      {"label": "Tam Ekran", "action": "app.fullscreen", "accels": [], "shown": "F11"},
      {"label": "Ekran Klavyesi", "action": "app.keyboard", "accels": []}]}])");
  EXPECT_EQ(menu, expected) << menu.dump(1);

  // Copy and paste through the edit menu in the address field.
  t.js("var f = document.getElementById('srv'); f.value = '10.0.0.5:8095'; f.focus(); f.select(); true");
  t.call("action copy");
  t.js("f.value = ''; f.focus(); true");
  t.call("action paste");
  EXPECT_TRUE(t.until("document.getElementById('srv').value == '10.0.0.5:8095'", 5s))
      << t.text("document.getElementById('srv').value");
  t.call("action select-all");
  t.call("action cut");
  EXPECT_TRUE(t.until("document.getElementById('srv').value == ''", 5s));

  // An alert has its one button in Turkish, whatever the system's language.
  t.js("window.answer = 'none'; setTimeout(function(){ alert('Kaydedildi'); window.answer = 'kapandi'; }, 0); true");
  json dialogs;
  for (int i = 0; i < 100 && (dialogs = t.call("dialogs")).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["text"], "Kaydedildi");
  EXPECT_EQ(dialogs[0]["buttons"], json::parse(R"(["Tamam"])"));
  t.call("respond 0");
  EXPECT_TRUE(t.until("window.answer === 'kapandi'", 5s));

  // A confirm: a modal dialog over the window, titled with the program's name; the page's
  // script waits for the answer.
  t.js("window.answer = 'none'; setTimeout(function(){ window.answer = confirm('Silinsin mi?'); }, 0); true");
  for (int i = 0; i < 100 && (dialogs = t.call("dialogs")).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["title"], "Lumavesta");
  // Its name once: the toolkit's own title bar (drawn on Wayland, cage among them) does not repeat it.
  EXPECT_EQ(std::count(dialogs[0]["labels"].begin(), dialogs[0]["labels"].end(), json("Lumavesta")), 1)
      << dialogs[0].dump();
  EXPECT_EQ(dialogs[0]["text"], "Silinsin mi?");
  EXPECT_EQ(dialogs[0]["buttons"], json::parse(R"(["Tamam", "Vazgeç"])"));
  EXPECT_EQ(dialogs[0]["modal"], true);
  EXPECT_EQ(dialogs[0]["transient"], true);
  t.call("respond 1");
  EXPECT_TRUE(t.until("window.answer === false", 5s));
  t.js("window.answer = 'none'; setTimeout(function(){ window.answer = confirm('Tekrar?'); }, 0); true");
  for (int i = 0; i < 100 && t.call("dialogs").empty(); ++i) std::this_thread::sleep_for(100ms);
  t.call("respond 0");
  EXPECT_TRUE(t.until("window.answer === true", 5s));

  // A crash of the content process: one log line and the page comes back.
  t.call("crash");
  EXPECT_TRUE(t.until(std::string(setupShown) + " && " + searchDone, 30s));
  int crashes = 0;
  for (auto& l : lines(logOf(data))) crashes += l.find("içerik süreci çöktü, yeniden yükleniyor") != std::string::npos;
  EXPECT_EQ(crashes, 1);
  EXPECT_EQ(t.quit(), 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A terminal started outside a login session (no XDG_RUNTIME_DIR: su, ssh, a service) by a user
// whose cache folder lies deep, and one whose session's runtime folder is too long for a socket
// path: the engine's sandbox binds its D-Bus proxy in that folder, and a path past 107 bytes ends
// the whole program at start. Each comes up in a private folder of its own, says which in one log
// line, and removes it at the end. A folder left by a killed run is removed; a running one's kept.
TEST(Start, SocketFolderIsShortWhereverTheSessionsLies) {
  const std::string dir = freshDir("runtime");
  // The engine's socket would be CACHE/webkitgtk/bus-proxy-XXXXXX: 115 bytes and more.
  const std::string deep = dir + "/" + std::string(80, 'd');
  const std::string longRun = deep + "/run";
  fs::create_directories(longRun);
  fs::permissions(longRun, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_GT((deep + "/cache/webkitgtk/bus-proxy-XXXXXX").size(), 107u);

  // What an earlier run left when it was killed: its process is gone.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  // Where the terminal makes it: the user's /run/user folder when there is one, else /tmp.
  const std::string userRun = "/run/user/" + std::to_string(getuid());
  const std::string tmp = fs::is_directory(userRun) ? userRun : "/tmp";
  const std::string stale = tmp + "/lumavesta-" + std::to_string(gone) + "-t3stxx";
  const std::string alive = tmp + "/lumavesta-" + std::to_string(getpid()) + "-t3stxx";
  for (auto& f : {stale, alive}) {
    fs::create_directories(f);
    fs::permissions(f, fs::perms::owner_all, fs::perm_options::replace);
  }

  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string reason;
  } rows[] = {
      {"no runtime folder", {"XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=" + deep + "/cache"}, "(XDG_RUNTIME_DIR tanımsız)"},
      {"a long runtime folder", {"XDG_RUNTIME_DIR=" + longRun}, "(XDG_RUNTIME_DIR çok uzun ("},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string data = dir + "/data-" + std::to_string(&r - rows);
    std::string own;
    {
      Terminal t(data, r.env);
      ASSERT_TRUE(t.until(setupShown, 60s)) << read(logOf(data));
      const std::string subject = "oturum klasörü: ";
      const std::string folder = tmp + "/lumavesta-" + std::to_string(t.pid()) + "-";
      std::string line;
      for (auto& l : lines(logOf(data)))
        if (l.size() > 22 && l.compare(22, subject.size() + folder.size(), subject + folder) == 0) line = l.substr(22);
      ASSERT_FALSE(line.empty()) << read(logOf(data));
      EXPECT_NE(line.find(r.reason), std::string::npos) << line;
      own = line.substr(subject.size(), folder.size() + 6);  // mkdtemp's six characters
      EXPECT_EQ(line[subject.size() + own.size()], ' ') << line;
      struct stat st;
      ASSERT_EQ(lstat(own.c_str(), &st), 0) << own;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, getuid());
      EXPECT_FALSE(fs::exists(stale)) << "a killed run's folder stays";
      EXPECT_TRUE(fs::exists(alive)) << "a running process lost its folder";
      EXPECT_EQ(t.quit(), 0);
    }
    EXPECT_FALSE(fs::exists(own)) << own << " stays after the run";
  }
  fs::remove_all(alive);
}

}  // namespace
}  // namespace e2e
