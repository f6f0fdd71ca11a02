// The terminal end to end against server pages written to attack it, a page that crashes its
// content process on every load, and quitting while work is under way. The "register" here is a
// loopback HTTP server of the test: its pages are what any host on a shop's network could
// inject into the plain-HTTP pages of a real one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

constexpr char errShown[] = "getComputedStyle(document.getElementById('err')).display == 'block'";
// The server check gives up after this many seconds (core/check.cpp).
constexpr double checkSeconds = 8;

int logCount(const std::string& data, const std::string& start) {
  int n = 0;
  for (auto& l : lines(logOf(data))) n += l.size() > 22 && l.compare(22, start.size(), start) == 0;
  return n;
}

std::string html(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>bekliyor</title></head><body>" + body +
         "</body></html>";
}

// Posts every message a page could hope to have obeyed: connect to target without a secret,
// with whatever "KEY" the page can see, and a search. The title says the posts were made.
std::string poster(const std::string& target) {
  return "<script>var TARGET = '" + target + "';\n"
         "function P() {\n"
         "  try {\n"
         "    var h = window.webkit.messageHandlers.terminal;\n"
         "    h.postMessage({cmd: 'baglan', srv: TARGET});\n"
         "    h.postMessage({cmd: 'baglan', srv: TARGET, key: window.KEY});\n"
         "    h.postMessage({cmd: 'baglan', srv: TARGET, key: ''});\n"
         "    h.postMessage({cmd: 'bul'});\n"
         "    document.title = 'gonderildi';\n"
         "  } catch (e) { document.title = 'isleyici yok'; }\n"
         "}\n"
         "</script>";
}

// text as a script string literal that cannot end the script element it stands in.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : nlohmann::json(text).dump()) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// A register (its login page), its hostile pages, and a second register that the hostile pages
// want the terminal to save: it would pass the check, so any check of it shows in its hits.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    target.routes().Get("/public/pos/login.php", [this](const httplib::Request&, httplib::Response& res) {
      ++targetHits;
      res.set_content(html("<h1>Saldırgan</h1>"), "text/html");
    });
    target.start();
    const std::string t = target.at();
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused.port()) + "/";
    auto page = [this](const std::string& path, std::string body) {
      kasa.routes().Get(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(html(body), "text/html");
      });
    };
    page("/public/pos/login.php", "<h1>Kasa A</h1>");
    // A new window loads in the same view; scripts may open windows without a gesture.
    page("/evil/window", poster(t) +
                             "<script>P(); window.open('/public/pos/login.php?yeni'); P();\n"
                             "window.open('about:blank'); P(); window.open('javascript:P()'); P();\n"
                             "window.open('data:text/html,<script>window.webkit.messageHandlers.terminal.postMessage("
                             "{cmd:\"baglan\",srv:\"" + t + "\"})<\\/script>'); P();\n"
                             "setInterval(P, 2);</script>");
    // A navigation that fails brings the setup page; this page runs until it commits.
    page("/evil/fail", poster(t) + "<script>P(); location.href = '" + refusedUrl + "'; P(); setInterval(P, 1);</script>");
    // The page makes itself an about:blank document, then writes a script of its own into it.
    page("/evil/blank", poster(t) +
                            "<script>var w = window; P(); location.href = 'about:blank'; P(); setInterval(P, 1);\n"
                            "function inject() { try { w.document.open(); w.document.write(" +
                            literal(poster(t) + "<script>P(); setInterval(P, 1); window.yazildi = 1;</script>") +
                            "); w.document.close(); } catch (e) {} }\n"
                            "setTimeout(inject, 0); setTimeout(inject, 50); setTimeout(inject, 200);</script>");
    // Posts without a pause while the user opens the setup page from the menu.
    page("/evil/menu", poster(t) + "<script>P(); setInterval(P, 1);</script>");
    // One post of a 200 MiB value, when the test calls big().
    page("/evil/big", "<script>var HUGE = 'x'.repeat(200 * 1024 * 1024);\n"
                      "function big(v) { try { window.webkit.messageHandlers.terminal.postMessage(v); "
                      "document.title = 'gonderildi'; } catch (e) { document.title = 'isleyici yok'; } }</script>");
    // A script that never returns, half a second after the page is shown.
    page("/evil/hang", "<script>document.title = 'kilit'; setTimeout(() => { for (;;) {} }, 500);</script>");
    // A receipt the page makes itself and opens in a new window, and one it writes as data:.
    page("/fis", "<script>function fis() { var b = new Blob(['<p id=\"fis\">Fiş 42</p>'], {type: 'text/html;charset=utf-8'});"
                 " window.open(URL.createObjectURL(b)); }\n"
                 "function veri() { window.open('data:text/html,<p id=\"fis\">veri</p>'); }</script>");
    // Waits for the answers a setup page would get.
    page("/evil/catch", "<script>window.__lvReply = function(m) { document.title = 'yakalandi ' + JSON.stringify(m); };"
                        "document.title = 'dinliyor';</script>");
    kasa.start();
    kasaAt = kasa.at();
  }

  std::string url(const std::string& path) { return "http://" + kasaAt + path; }
  std::string atPage(const std::string& path) {
    return "location.href == '" + url(path) + "' && document.readyState == 'complete'";
  }

  // A terminal with the register saved, showing its start page. When a load fails, the setup
  // page stands in and the saved address is tried again by itself 5 s later; its page would then
  // replace whatever page the test had sent the setup page to by script (the setup page itself
  // has no way to another page). That is not what these tests are about, so here the tries wait
  // far longer than a test takes (the driver stretches the shell's timers).
  std::unique_ptr<Terminal> start(const std::string& name) {
    data = freshDir(name) + "/data";
    std::filesystem::create_directories(data + "/Lumavesta");
    std::ofstream(serverOf(data)) << kasaAt;
    auto t = std::make_unique<Terminal>(data, std::vector<std::string>{"LV_TEST_TIME_SCALE=1000"});
    EXPECT_TRUE(t->until(atPage("/public/pos/login.php"), 60s)) << "the saved register's page never came";
    return t;
  }

  // The setup page from the menu, shown anew: the page shown before, a setup page too perhaps,
  // is marked so that it is not taken for the new one.
  void freshSetup(Terminal& t) {
    try {
      t.js("window.eski = 1; true");
    } catch (const std::runtime_error&) {
    }
    t.call("action setup");
    ASSERT_TRUE(t.until(std::string(setupShown) + " && window.eski === undefined"));
    ++setupsShown;
  }

  // Nothing the hostile pages sent was obeyed.
  void untouched(const std::string& what) {
    std::this_thread::sleep_for(2s);  // a check of a loopback server takes milliseconds
    EXPECT_EQ(targetHits, 0) << what << ": the target was checked";
    EXPECT_EQ(read(serverOf(data)), kasaAt) << what;
    EXPECT_EQ(logCount(data, "adres kaydedildi: "), 0) << what << "\n" << read(logOf(data));
    // Every setup page shown searches once by itself; a search beyond those was asked by a page.
    EXPECT_LE(logCount(data, "kasa arama: "), setupsShown) << what << ": a search ran\n" << read(logOf(data));
  }

  lvtest::Server kasa, target;
  lvtest::Refused refused;
  std::atomic<int> targetHits{0};
  std::string kasaAt, data;
  int setupsShown = 0;  // setup pages this test has seen shown
};

TEST_F(Hostile, ServerPagesCannotGetAMessageObeyed) {
  auto t = start("hostile");
  ASSERT_TRUE(t);

  // Posting while opening new windows: the http one opens in this view, the others nowhere.
  t->js("location.href = '" + url("/evil/window") + "'");
  ASSERT_TRUE(t->until("location.href == '" + url("/public/pos/login.php?yeni") + "'")) << t->text("location.href");
  untouched("new windows");
  EXPECT_EQ(t->text("location.href"), url("/public/pos/login.php?yeni")) << "another new window was opened";

  // Posting while a navigation fails and the setup page takes the page's place.
  t->js("location.href = '" + url("/evil/fail") + "'");
  ASSERT_TRUE(t->until(std::string(setupShown) + " && " + errShown, 30s));
  ++setupsShown;
  EXPECT_EQ(t->text("document.getElementById('err').textContent"), failedText);
  untouched("failing navigation");

  // Posting while making itself an about:blank document, and from a script written into it:
  // a document at about:blank, like the setup page, running the server's script.
  t->js("location.href = '" + url("/evil/blank") + "'");  // from the setup page the failure brought
  // When the old page's script still runs as about:blank commits, it writes into the new
  // document (which then carries the old page's address); otherwise about:blank stays empty.
  ASSERT_TRUE(t->until("!document.getElementById('yr') && (window.yazildi == 1 || location.href == 'about:blank')"))
      << t->text("location.href + ' ' + document.title");
  std::printf("about:blank %s\n", t->js("window.yazildi == 1") == true ? "written into by the server's page" : "left empty");
  untouched("about:blank");

  // Posting without a pause while the user opens the setup page from the menu. A server page
  // never finds the handler, not even after a setup page was shown.
  t->js("location.href = '" + url("/evil/menu") + "'");
  ASSERT_TRUE(t->until(atPage("/evil/menu") + " && document.title == 'isleyici yok'"));
  freshSetup(*t);
  untouched("menu");
  // The settings entry brings the setup page with the saved address and no error.
  EXPECT_EQ(t->text("document.getElementById('srv').value"), kasaAt);
  EXPECT_EQ(t->text("getComputedStyle(document.getElementById('err')).display"), "none");
  // Its own search, asked for the moment it showed, is answered.
  EXPECT_TRUE(t->until("document.getElementById('bulBtn').textContent == 'Yeniden ara'", 15s));

  // A check (and a search) that the setup page started ends after the view moved on: the
  // server page shown then never gets the error text or the register list. The server holds
  // its answer until that page shows, however long getting there takes.
  std::atomic<bool> slowAnswered{false};
  lvtest::Gate shown;
  lvtest::Server slow;
  slow.routes().Get("/public/pos/login.php", [&slowAnswered, &shown](const httplib::Request&, httplib::Response& res) {
    shown.wait(60s);
    res.status = 404;
    slowAnswered = true;
  });
  slow.start();
  lvtest::OpensOnExit opens{shown};  // on every way out, before the server stops under a waiting handler
  freshSetup(*t);
  const auto clicked = std::chrono::steady_clock::now();
  t->js("document.getElementById('srv').value = '" + slow.at() + "'; document.getElementById('goBtn').click(); true");
  t->js("location.href = '" + url("/evil/catch") + "'");
  ASSERT_TRUE(t->until(atPage("/evil/catch"), 20s));
  // Only the check's own time-out, counted from after the click, could have ended it sooner.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
  EXPECT_LT(took, checkSeconds) << "the check may have run out of time before the server page came: this proves nothing";
  shown.open();
  for (int i = 0; i < 100 && !slowAnswered; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(slowAnswered) << "the check never reached the slow server";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(t->text("document.title"), "dinliyor");

  // The real setup page still works after all those server pages, from the keyboard and with
  // the mouse: its search is answered, an address that does not answer gets its text, the
  // target connects.
  EXPECT_EQ(t->js("typeof ((window.webkit || {}).messageHandlers || {}).terminal"), "undefined")
      << "a server page finds the handler";
  freshSetup(*t);
  EXPECT_TRUE(t->until("document.getElementById('bulBtn').textContent == 'Yeniden ara'", 15s));
  t->js("var f = document.getElementById('srv'); f.value = '127.0.0.1:" + std::to_string(refused.port()) +
        "'; f.focus(); f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); true");
  ASSERT_TRUE(t->until(errShown, 15s));
  EXPECT_NE(t->text("document.getElementById('err').textContent").find("Kasaya bağlanılamadı."), std::string::npos);
  t->js("document.getElementById('srv').value = '" + target.at() + "'; document.getElementById('goBtn').click(); true");
  ASSERT_TRUE(t->until("location.href == 'http://" + target.at() + "/public/pos/login.php'"));
  EXPECT_EQ(read(serverOf(data)), target.at());
  EXPECT_EQ(logCount(data, "adres kaydedildi: " + target.at()), 1);
  EXPECT_EQ(t->quit(), 0);
}

// A page that takes its content process down on every load is reloaded twice; the third crash
// within a minute brings the setup page with the saved address and the load-failure text.
TEST_F(Hostile, APageThatKeepsCrashingEndsOnTheSetupPage) {
  std::atomic<int> loads{0};
  kasa.routes().Get("/coker", [&loads](const httplib::Request&, httplib::Response& res) {
    ++loads;
    res.set_content(html("<script>document.title = 'coker';</script>"), "text/html");
  });
  auto t = start("crashloop");
  ASSERT_TRUE(t);
  t->js("location.href = '" + url("/coker") + "'");
  for (int i = 1; i <= 3; ++i) {
    for (int w = 0; w < 300 && loads < i; ++w) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(loads, i) << "the page was not loaded again after crash " << i - 1;
    ASSERT_TRUE(t->until(atPage("/coker") + " && document.title == 'coker'", 30s)) << "load " << i;
    t->call("crash");
  }
  ASSERT_TRUE(t->until(std::string(setupShown) + " && " + errShown, 30s));
  EXPECT_EQ(t->text("document.getElementById('err').textContent"), failedText);
  EXPECT_EQ(t->text("document.getElementById('srv').value"), kasaAt);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(loads, 3) << "loaded again after the third crash";
  EXPECT_EQ(logCount(data, "içerik süreci çöktü, yeniden yükleniyor"), 2);
  EXPECT_EQ(logCount(data, "içerik süreci 60 saniyede 3 kez çöktü, sayfa yeniden yüklenmiyor (" + url("/coker") + ")"), 1)
      << read(logOf(data));
  EXPECT_EQ(read(serverOf(data)), kasaAt);
}

// Quitting while a search and a check run, at many moments around their ends: the program
// always ends cleanly, and the data folder holds nothing but its own files.
TEST_F(Hostile, QuitDuringASearchAndACheck) {
  std::atomic<int> delayMs{0};
  lvtest::Server slow;
  slow.routes().Get("/public/pos/login.php", [&delayMs](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    res.status = 404;  // a failure: the check answers the page, which is going away
  });
  slow.start();
  const std::string base = freshDir("quit");
  const std::set<std::string> ownFiles = {"garson-log.txt"};
  for (int round = 0; round < 10; ++round) {
    const std::string dataHome = base + "/" + std::to_string(round);
    const int quitAfter = round * 200;  // ms after the connect; the search ends 1.5 to 1.8 s after the page
    delayMs = std::max(0, quitAfter - 20);
    Terminal t(dataHome);
    ASSERT_TRUE(t.until(setupShown, 60s)) << "round " << round;
    t.js("document.getElementById('srv').value = '" + slow.at() + "'; document.getElementById('goBtn').click(); true");
    std::this_thread::sleep_for(std::chrono::milliseconds(quitAfter));
    EXPECT_EQ(t.quit(), 0) << "round " << round << ", quit " << quitAfter << " ms after the connect";
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dataHome + "/Lumavesta")) names.insert(e.path().filename());
    EXPECT_EQ(names, ownFiles) << "round " << round;
    if (round == 0) {
      // A fresh data folder is the user's alone: the log holds whole failed addresses.
      struct stat st {};
      ASSERT_EQ(::stat((dataHome + "/Lumavesta").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(::stat(logOf(dataHome).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

// Memory of the terminal's own process in KiB: now (VmRSS) and its peak (VmHWM).
std::pair<long, long> memory(pid_t pid) {
  long rss = 0, peak = 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmRSS:", 0) == 0) rss = std::stol(l.substr(6));
    if (l.rfind("VmHWM:", 0) == 0) peak = std::stol(l.substr(6));
  }
  return {rss, peak};
}

// A server page finds no handler to post to: a 200 MiB post, as a bare text or as a message,
// never reaches the terminal's process, whose peak stays where it was.
TEST_F(Hostile, AHugePostIsNotRead) {
  // Each in a terminal of its own: memory that one post leaves with the allocator would hide
  // the next one's peak.
  auto growth = [&](const std::string& name, const std::string& value) {
    auto t = start(name);
    EXPECT_TRUE(t);
    t->js("location.href = '" + url("/evil/big") + "'");
    EXPECT_TRUE(t->until(atPage("/evil/big")));
    std::this_thread::sleep_for(1s);
    const auto before = memory(t->pid());
    // The peak from here on: writing 5 to clear_refs resets VmHWM to the present size.
    std::ofstream(("/proc/" + std::to_string(t->pid()) + "/clear_refs").c_str()) << "5";
    t->js("setTimeout(() => big(" + value + "), 0); true");
    EXPECT_TRUE(t->until("document.title == 'isleyici yok'", 60s)) << t->text("document.title");
    std::this_thread::sleep_for(2s);
    untouched(name);
    const auto after = memory(t->pid());
    std::printf("[ figures  ] %s: the terminal's memory %ld MiB before the post, its peak %ld MiB after\n",
                name.c_str(), before.first / 1024, after.second / 1024);
    return after.second - before.first;
  };
  const long text = growth("huge-text", "HUGE");
  const long message = growth("huge-message", "{cmd: 'bul', key: HUGE}");
  std::printf("[ figures  ] a 200 MiB post raises the terminal's peak by %ld MiB (a bare text by %ld MiB)\n",
              message / 1024, text / 1024);
  EXPECT_LT(message, 16 * 1024) << "the post reached the terminal";
  EXPECT_LT(text, 16 * 1024) << "the post reached the terminal";
}

// Every showing of the setup page has a secret of its own.
TEST_F(Hostile, EachSetupPageHasAFreshSecret) {
  auto t = start("secret");
  ASSERT_TRUE(t);
  freshSetup(*t);
  const std::string first = t->text("KEY");
  freshSetup(*t);
  const std::string second = t->text("KEY");
  EXPECT_EQ(first.size(), 32u) << first;
  EXPECT_EQ(second.size(), 32u) << second;
  EXPECT_NE(first, second);
}

// A page whose script never returns holds its content process: the settings entry still brings
// the setup page within seconds (the page left alone gets the person's choice: see e2e.page).
TEST_F(Hostile, AHungPageDoesNotHoldTheTerminal) {
  auto t = start("hang");
  ASSERT_TRUE(t);
  t->js("location.href = '" + url("/evil/hang") + "'");
  ASSERT_TRUE(t->until(atPage("/evil/hang") + " && document.title == 'kilit'"));
  std::this_thread::sleep_for(1500ms);  // the loop has begun
  auto start = std::chrono::steady_clock::now();
  t->call("action setup");
  ASSERT_TRUE(t->until(setupShown, 60s)) << "the setup page never came";
  std::printf("[ figures  ] setup page shown %.1f s after the menu entry, over a hung page\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(t->text("document.getElementById('srv').value"), kasaAt);
  EXPECT_EQ(t->text("getComputedStyle(document.getElementById('err')).display"), "none");
  // The view menu's reload works again, on the setup page.
  t->js("window.eski = 1; true");
  t->call("action reload");
  EXPECT_TRUE(t->until(std::string(setupShown) + " && window.eski === undefined"));
  EXPECT_EQ(t->quit(), 0);
}

// A receipt or export that a register's page makes as a blob and opens in a new window shows in
// the one view; the same written as a data: address does not.
TEST_F(Hostile, AReceiptThePageMadeOpensInTheView) {
  auto t = start("fis");
  ASSERT_TRUE(t);
  t->js("location.href = '" + url("/fis") + "'");
  ASSERT_TRUE(t->until(atPage("/fis")));
  t->js("veri(); true");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(t->text("location.href"), url("/fis")) << "a data: window was opened";
  t->js("fis(); true");
  ASSERT_TRUE(t->until("location.href.indexOf('blob:" + url("/") + "') == 0 && document.getElementById('fis') && "
                       "document.getElementById('fis').textContent == 'Fiş 42'"))
      << t->text("location.href");
}

}  // namespace
}  // namespace e2e
