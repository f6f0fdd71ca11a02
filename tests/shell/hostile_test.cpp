// The shell against pages that try to drive it: which messages are obeyed, where replies go,
// which new windows open, and what a page whose content process crashes or hangs leads to, once
// and again and again.
#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/address.h"
#include "core/discovery.h"
#include "fixture.h"

namespace {

using Hostile = ShellTest;
using namespace std::chrono_literals;

const std::string connect = R"({"cmd":"baglan","srv":"10.0.0.5"})";
const std::string serverPage = "http://10.0.0.5:8095/public/pos/login.php";

// A Term whose secrets count up ("s1", "s2", ...), so that every showing has a secret of its own.
Term::Deps counting(Term::Deps d) {
  d.secret = [n = 0]() mutable { return "s" + std::to_string(++n); };
  return d;
}

TEST_F(Hostile, OnlyTheSecretOfTheSetupPageShownIsObeyed) {
  struct Row {
    std::string what;
    std::function<void(Term&)> before;  // on a Term that has just started with no saved address
    std::string body, sender;
    bool obeyed;
  } rows[] = {
      {"the page's own secret", nullptr, R"({"cmd":"baglan","srv":"10.0.0.5","key":"s1"})", "about:blank", true},
      {"whatever address the engine names", nullptr, R"({"cmd":"baglan","srv":"10.0.0.5","key":"s1"})",
       serverPage, true},
      {"no secret", nullptr, connect, "about:blank", false},
      {"no secret, no address", nullptr, connect, "", false},
      {"another secret", nullptr, R"({"cmd":"baglan","srv":"10.0.0.5","key":"s2"})", "about:blank", false},
      {"an empty secret", nullptr, R"({"cmd":"baglan","srv":"10.0.0.5","key":""})", "about:blank", false},
      {"a secret that is no text", nullptr, R"({"cmd":"baglan","srv":"10.0.0.5","key":["s1"]})", "about:blank", false},
      {"the secret of an earlier showing", [](Term& t) { t.setup(); },
       R"({"cmd":"baglan","srv":"10.0.0.5","key":"s1"})", "about:blank", false},
      {"the secret of the showing after it", [](Term& t) { t.setup(); },
       R"({"cmd":"baglan","srv":"10.0.0.5","key":"s2"})", "about:blank", true},
      {"once a server page was asked for", [](Term& t) { t.newWindow(serverPage); },
       R"({"cmd":"baglan","srv":"10.0.0.5","key":"s1"})", "about:blank", false},
      {"while the setup page comes back after a failure", [](Term& t) { t.loadFailed(7, "x"); },
       R"({"cmd":"baglan","srv":"10.0.0.5","key":"s1"})", serverPage, false},
      {"from the setup page after that failure", [](Term& t) { t.loadFailed(7, "x"); },
       R"({"cmd":"baglan","srv":"10.0.0.5","key":"s2"})", "about:blank", true},
  };
  // Each row as a connect and as a search: a search runs on a worker, so one that was wrongly
  // started is waited for a little before "none" is believed.
  for (const std::string cmd : {"baglan", "bul"}) {
    for (auto& r : rows) {
      SetUp();
      checked.clear();
      searches = 0;
      Term t(host, counting(deps()));
      t.started();
      t.committed("about:blank");
      if (r.before) r.before(t);
      host.scripts.clear();
      auto body = nlohmann::json::parse(r.body);
      body["cmd"] = cmd;
      t.message(body.dump(), r.sender);
      if (cmd == "bul") {
        if (r.obeyed)
          runUntil([&] { return searches > 0 && !host.scripts.empty(); });
        else
          std::this_thread::sleep_for(50ms);
        drain();
        EXPECT_EQ(searches, r.obeyed ? 1 : 0) << r.what << " (" << cmd << ")";
        EXPECT_EQ(host.scripts.size(), r.obeyed ? 1u : 0u) << r.what << " (" << cmd << ")";
      } else {
        drain();
        EXPECT_EQ(checked.size(), r.obeyed ? 1u : 0u) << r.what << " (" << cmd << ")";
        EXPECT_TRUE(host.scripts.empty()) << r.what << " (" << cmd << ")";
      }
    }
  }
  // A page with no secret at all (the system had no random source) obeys nothing.
  Term::Deps d = deps();
  d.secret = [] { return std::string(); };
  Term t(host, d);
  t.started();
  checked.clear();
  for (const char* body : {R"({"cmd":"baglan","srv":"10.0.0.5","key":""})", R"({"cmd":"baglan","srv":"10.0.0.5"})"})
    t.message(body, "about:blank");
  EXPECT_TRUE(checked.empty());
}

// What the view does between a request and its answer, and whether the page still hears it.
struct Moved {
  std::string what;
  std::function<void(Term&)> act;
  bool answered;
};
const Moved moves[] = {
    {"nothing", [](Term&) {}, true},
    {"the view committed another document", [](Term& t) { t.committed("http://10.0.0.5:8095/x"); }, false},
    {"the setup page was shown anew", [](Term& t) { t.setup(); }, false},
    {"a server page was opened", [](Term& t) { t.newWindow(serverPage); }, false},
    {"the setup page's content process crashed", [](Term& t) { t.crashed(); }, false},
};

TEST_F(Hostile, CheckFailuresReachOnlyThePageThatAsked) {
  for (auto& m : moves) {
    SetUp();
    checks.clear();
    Term t(host, counting(deps()));
    t.started();
    t.committed("about:blank");
    t.message(R"({"cmd":"baglan","srv":"10.0.0.5","key":"s1"})", "about:blank");
    ASSERT_EQ(checks.size(), 1u) << m.what;
    m.act(t);
    host.scripts.clear();
    checks[0](std::string("Bu adreste Orbeno Kasa bulunamadı."));
    EXPECT_EQ(host.scripts.size(), m.answered ? 1u : 0u) << m.what;
  }
}

TEST_F(Hostile, SearchResultsReachOnlyThePageThatAsked) {
  for (auto& m : moves) {
    SetUp();
    // The worker waits for the gate; the token tells when it has posted its answer and ended.
    auto gate = std::make_shared<std::latch>(1);
    auto token = std::make_shared<int>(0);
    Term::Deps d = counting(deps());
    d.find = [gate, token] {
      gate->wait();
      return std::vector<T::Kasa>{{"Kasa 1", "10.0.0.5", 8095}};
    };
    Term t(host, d);
    t.started();
    t.committed("about:blank");
    const long idle = token.use_count();
    t.message(R"({"cmd":"bul","key":"s1"})", "about:blank");
    ASSERT_EQ(token.use_count(), idle + 1) << m.what << ": no search started";
    m.act(t);
    host.scripts.clear();
    gate->count_down();
    // The token goes with the worker, after its post: no main-context event marks that moment.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (token.use_count() != idle && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::yield();
    }
    ASSERT_EQ(token.use_count(), idle) << m.what << ": the search never ended";
    drain();
    EXPECT_EQ(host.scripts.size(), m.answered ? 1u : 0u) << m.what;
    if (m.answered && !host.scripts.empty()) {
      EXPECT_NE(host.scripts[0].find("Kasa 1"), std::string::npos);
    }
  }
}

TEST_F(Hostile, NewWindowsOpenOnlyWebAddressesAndThePagesOwnDocuments) {
  for (const std::string url : {"javascript:void(0)", "data:text/html,x", "file:///etc/passwd", "about:blank",
                                "blob:null/1", ""})
    term.newWindow(url);
  EXPECT_TRUE(host.calls.empty());
  term.newWindow("http://10.0.0.5:8095/public/pos/rapor.php");
  term.newWindow("blob:http://10.0.0.5:8095/1");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"loadUrl http://10.0.0.5:8095/public/pos/rapor.php 60",
                                                  "loadUrl blob:http://10.0.0.5:8095/1 60"}));
}

// A content process that crashed, or a page that stopped answering and that the person chose to
// reload, by where it happened and how often: a server's page is reloaded and the setup page
// shown anew, each with one log line, until a page has crashed three times within 60 s (the
// setup page counts as one page however often it is shown); then a server's page ends on the
// setup page with the load failure and its address kept, and the setup page stays as it is. A
// hang the person reloads is never counted as a crash.
enum class Event { crash, hang, setup, open };
enum class Shown { nothing, again, failed };  // no page; the page shown before it; the load failure's
struct Step {
  std::chrono::seconds wait;  // on the clock before the event
  Event event;
  std::vector<std::string> calls;  // what the event asks of the host, in order
  std::vector<std::string> log;    // the lines it writes
  Shown shown = Shown::nothing;
};
struct Crashing {
  std::string name;
  std::optional<std::string> saved;  // the saved address; none: the setup page at start
  bool started;                      // the Term has started (else the first step shows a page)
  std::vector<Step> steps;
};

const std::string crashedLine = "içerik süreci çöktü, yeniden yükleniyor";
const std::string crashLoopLine = "içerik süreci 60 saniyede 3 kez çöktü, sayfa yeniden yüklenmiyor (";
const std::string hungLine = "sayfa yanıt vermiyor, yeniden yükleniyor (";
const std::string cloudPage = "https://firma.orbeno.cloud/public/garson/index.php";
const std::string lanPage = "http://192.168.1.10:8095/public/pos/login.php";

const Step crash{0s, Event::crash, {"reload 60"}, {crashedLine}};
Step after(std::chrono::seconds wait, Step s) {
  s.wait = wait;
  return s;
}

const Crashing crashings[] = {
    {"AServerPageIsReloadedEveryTime", "192.168.1.10:8095", true, {crash, crash}},
    {"CrashesFarApartAreReloadedEveryTime", "10.0.0.5:8095", true,
     {after(31s, crash), after(31s, crash), after(31s, crash), after(31s, crash), after(31s, crash)}},
    {"AServerPageThatKeepsCrashingEndsOnTheSetupPage", "10.0.0.5:8095", true,
     {after(1000s, crash), after(20s, crash),
      {20s, Event::crash, {"loadHtml"}, {crashLoopLine + serverPage + ")"}, Shown::failed}}},
    {"TheSetupPageIsShownAgainThenWhatWasOpenedIsReloaded", std::nullopt, false,
     {{0s, Event::setup, {"loadHtml"}, {}},
      {0s, Event::crash, {"loadHtml"}, {crashedLine}, Shown::again},
      {0s, Event::open, {"loadUrl " + cloudPage + " 60"}, {}},
      crash}},
    {"ASetupPageThatKeepsCrashingIsNotShownAgain", std::nullopt, true,
     {{0s, Event::crash, {"loadHtml"}, {crashedLine}, Shown::again},
      {5s, Event::crash, {"loadHtml"}, {crashedLine}, Shown::again},
      {5s, Event::crash, {}, {crashLoopLine + "about:blank)"}}}},
    {"AHungPageReloadedByThePersonIsNoCrash", "192.168.1.10:8095", true,
     {{0s, Event::hang, {"reload 60"}, {hungLine + lanPage + ")"}},
      {0s, Event::hang, {"reload 60"}, {hungLine + lanPage + ")"}},
      {0s, Event::hang, {"reload 60"}, {hungLine + lanPage + ")"}},
      {0s, Event::hang, {"reload 60"}, {hungLine + lanPage + ")"}},
      {0s, Event::setup, {"loadHtml"}, {}},
      {0s, Event::hang, {"loadHtml"}, {hungLine + "about:blank)"}, Shown::again}}},
};

// A failing case names itself.
void PrintTo(const Crashing& c, std::ostream* os) { *os << c.name; }

class Crashes : public ShellTest, public ::testing::WithParamInterface<Crashing> {};

TEST_P(Crashes, ReloadedOrShownAgain) {
  const Crashing& c = GetParam();
  if (c.saved) writeServerFile(*c.saved);
  if (c.started) term.started();
  int reloads = 0;
  size_t pages = host.htmls.size();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    clock += s.wait;
    host.calls.clear();
    const size_t logged = logLines().size();
    switch (s.event) {
      case Event::crash: term.crashed(); break;
      case Event::hang: term.reloadHung(); break;
      case Event::setup: term.showSetup(std::string("10.0.0.5:8095"), std::string("hata")); break;
      case Event::open: term.newWindow(cloudPage); break;
    }
    EXPECT_EQ(host.calls, s.calls);
    const auto lines = logLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(logged), lines.end()), s.log);
    reloads += static_cast<int>(std::count(s.calls.begin(), s.calls.end(), "reload 60"));
    pages += static_cast<size_t>(std::count(s.calls.begin(), s.calls.end(), "loadHtml"));
    EXPECT_EQ(host.reloads, reloads);
    ASSERT_EQ(host.htmls.size(), pages);
    if (s.shown == Shown::again) {
      ASSERT_GE(pages, 2u);
      EXPECT_EQ(host.htmls[pages - 1], host.htmls[pages - 2]);
    } else if (s.shown == Shown::failed) {
      EXPECT_EQ(host.htmls.back(), page(c.saved.value_or(""), Term::loadFailedText));
    }
  }
  if (c.saved) {
    EXPECT_EQ(T::readServer(), *c.saved) << "the saved address stays";
  }
}

INSTANTIATE_TEST_SUITE_P(ContentProcess, Crashes, ::testing::ValuesIn(crashings),
                         [](const ::testing::TestParamInfo<Crashing>& i) { return i.param.name; });

}  // namespace
