// Reconnecting by itself: the schedule of background checks behind the setup page, what opens
// the saved address again, and what stops it. Timers are the fake host's, fired by the test.
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "fixture.h"
#include "tests/support/servers.h"

namespace {

constexpr char saved[] = "192.168.1.10:8095";  // never contacted: the check is the fixture's
constexpr char start[] = "http://192.168.1.10:8095/public/pos/login.php";
constexpr char unreachable[] =
    "Kasaya bağlanılamadı. Kasa açık mı, kasada 'Garson ve reyon cihazlarının bağlanmasına izin ver' seçili mi?";

class Reconnecting : public ShellTest {
 protected:
  // Started with a saved address whose start page then fails: the setup page stands in for it.
  void failAtStart() {
    writeServerFile(std::string(saved) + "\n");  // saving again would drop the line feed
    term.started();
    term.loadFailed(7, "Bağlantı reddedildi");
    host.calls.clear();
  }
  std::vector<unsigned> pending() const {
    std::vector<unsigned> ms;
    for (auto& t : host.timers) ms.push_back(t.ms);
    return ms;
  }
  // Fires the pending try and answers its check.
  void tryOnce(unsigned ms, std::optional<std::string> problem) {
    ASSERT_TRUE(host.fire(ms)) << ms;
    ASSERT_FALSE(checks.empty());
    auto done = std::move(checks.back());
    checks.pop_back();
    done(std::move(problem));
  }
  void baglan(const std::string& srv) {
    term.message(keyed(nlohmann::json{{"cmd", "baglan"}, {"srv", srv}}.dump()), "about:blank");
  }
};

// Every state change, from the one transition function: a row is the state before, the event,
// and the state and actions after.
TEST(ReconnectStep, Transitions) {
  using R = Reconnect;
  using P = R::Phase;
  using E = R::Event;
  using A = R::Action;
  using Tm = R::Timer;
  using namespace std::chrono_literals;
  const R::Clock::time_point t0 = R::Clock::time_point{} + 1h;
  struct Row {
    const char* name;
    R::State from;
    E event;
    R::State to;
    std::vector<A> actions;
  } rows[] = {
      // A failed load of a page: a round starts when the saved address can be reopened.
      {"failure, saved address", {}, E::failedLoad(true), {.phase = P::waiting}, {A::after(Tm::next, 5000)}},
      {"failure, nothing to reopen", {}, E::failedLoad(false), {}, {}},
      {"reopened page fails while settling", {.phase = P::settling, .tries = 3}, E::failedLoad(true),
       {.phase = P::waiting, .tries = 3}, {A::end(), A::after(Tm::next, 40000)}},
      {"reopened page fails, address gone meanwhile", {.phase = P::settling, .tries = 3}, E::failedLoad(false), {},
       {A::end()}},
      {"failure during a round starts afresh", {.phase = P::waiting, .tries = 2}, E::failedLoad(true),
       {.phase = P::waiting}, {A::end(), A::after(Tm::next, 5000)}},
      {"failure during a held check", {.phase = P::checking, .tries = 2, .soon = true, .quiet = true},
       E::failedLoad(true), {.phase = P::waiting}, {A::end(), A::after(Tm::next, 5000)}},
      // A check that fails: a longer pause, or at once when the network came back meanwhile.
      {"first check fails", {.phase = P::checking}, E::checkFailed(), {.phase = P::waiting, .tries = 1},
       {A::after(Tm::next, 10000)}},
      {"fifth check fails", {.phase = P::checking, .tries = 4}, E::checkFailed(), {.phase = P::waiting, .tries = 5},
       {A::after(Tm::next, 60000)}},
      {"check fails, network came back during it", {.phase = P::checking, .tries = 1, .soon = true}, E::checkFailed(),
       {.phase = P::checking, .tries = 2}, {A::check()}},
      {"check fails during the quiet", {.phase = P::checking, .tries = 1, .quiet = true}, E::checkFailed(),
       {.phase = P::held, .tries = 1, .quiet = true}, {}},
      {"check fails during the quiet, network back", {.phase = P::checking, .tries = 1, .soon = true, .quiet = true},
       E::checkFailed(), {.phase = P::held, .tries = 1, .soon = true, .quiet = true}, {}},
      {"answer without a check", {.phase = P::waiting, .tries = 2}, E::checkFailed(),
       {.phase = P::waiting, .tries = 2}, {}},
      {"answer without a round", {}, E::checkPassed(), {}, {}},
      // A check that passes reopens the address; its own navigation then settles.
      {"check passes", {.phase = P::checking, .tries = 2}, E::checkPassed(), {.phase = P::reopening, .tries = 3},
       {A::reopen()}},
      {"check passes, network came back during it", {.phase = P::checking, .tries = 2, .soon = true},
       E::checkPassed(), {.phase = P::reopening, .tries = 3}, {A::reopen()}},
      {"check passes during the quiet", {.phase = P::checking, .tries = 2, .quiet = true}, E::checkPassed(),
       {.phase = P::held, .tries = 2, .quiet = true}, {}},
      {"passed answer while held", {.phase = P::held, .quiet = true}, E::checkPassed(),
       {.phase = P::held, .quiet = true}, {}},
      // Any navigation ends the round, but the reopening's own.
      {"the reopening's navigation", {.phase = P::reopening, .tries = 3}, E::navigation(),
       {.phase = P::settling, .tries = 3}, {A::after(Tm::settle, 65000)}},
      {"navigation while settling", {.phase = P::settling, .tries = 3}, E::navigation(), {}, {A::end()}},
      {"navigation while waiting", {.phase = P::waiting, .tries = 2}, E::navigation(), {}, {A::end()}},
      {"navigation while checking", {.phase = P::checking, .tries = 2, .soon = true}, E::navigation(), {},
       {A::end()}},
      {"navigation while held", {.phase = P::held, .quiet = true}, E::navigation(), {}, {A::end()}},
      {"navigation without a round", {}, E::navigation(), {}, {}},
      // The user's own choice ends it too.
      {"choice while waiting", {.phase = P::waiting, .tries = 2}, E::choice(), {}, {A::end()}},
      {"choice while checking", {.phase = P::checking}, E::choice(), {}, {A::end()}},
      {"choice while settling", {.phase = P::settling, .tries = 3}, E::choice(), {}, {A::end()}},
      {"choice without a round", {}, E::choice(), {}, {}},
      // The network coming back tries at once, no more often than every 5 s.
      {"network back while waiting", {.phase = P::waiting, .tries = 2, .networkUp = false}, E::network(true, t0),
       {.phase = P::checking, .tries = 2, .lastNetworkTry = t0}, {A::cancel(Tm::next), A::check()}},
      {"network up, no change", {.phase = P::waiting, .tries = 2}, E::network(true, t0),
       {.phase = P::waiting, .tries = 2}, {}},
      {"network away", {.phase = P::waiting, .tries = 2}, E::network(false, t0),
       {.phase = P::waiting, .tries = 2, .networkUp = false}, {}},
      {"network back during a check", {.phase = P::checking, .networkUp = false}, E::network(true, t0),
       {.phase = P::checking, .soon = true, .lastNetworkTry = t0}, {}},
      {"network back 4 s after its last try",
       {.phase = P::waiting, .tries = 2, .networkUp = false, .lastNetworkTry = t0 - 4s}, E::network(true, t0),
       {.phase = P::waiting, .tries = 2, .lastNetworkTry = t0 - 4s}, {}},
      {"network back 5 s after its last try",
       {.phase = P::waiting, .tries = 2, .networkUp = false, .lastNetworkTry = t0 - 5s}, E::network(true, t0),
       {.phase = P::checking, .tries = 2, .lastNetworkTry = t0}, {A::cancel(Tm::next), A::check()}},
      {"network back during the quiet", {.phase = P::held, .quiet = true, .networkUp = false}, E::network(true, t0),
       {.phase = P::held, .quiet = true}, {}},
      {"network back without a round", {.networkUp = false}, E::network(true, t0), {}, {}},
      {"network back while settling", {.phase = P::settling, .tries = 1, .networkUp = false}, E::network(true, t0),
       {.phase = P::settling, .tries = 1}, {}},
      // Input on the setup page holds the tries for the quiet time, each input afresh.
      {"input while waiting", {.phase = P::waiting, .tries = 2}, E::input(),
       {.phase = P::held, .tries = 2, .quiet = true}, {A::cancel(Tm::next), A::after(Tm::quiet, 120000)}},
      {"input again", {.phase = P::held, .tries = 2, .quiet = true}, E::input(),
       {.phase = P::held, .tries = 2, .quiet = true}, {A::after(Tm::quiet, 120000)}},
      {"input during a check", {.phase = P::checking, .tries = 1}, E::input(),
       {.phase = P::checking, .tries = 1, .quiet = true}, {A::after(Tm::quiet, 120000)}},
      {"input without a round", {}, E::input(), {}, {}},
      {"input while settling", {.phase = P::settling, .tries = 1}, E::input(), {.phase = P::settling, .tries = 1},
       {}},
      // Timers.
      {"pause over", {.phase = P::waiting, .tries = 2}, E::ran(Tm::next), {.phase = P::checking, .tries = 2},
       {A::check()}},
      {"pause over while held", {.phase = P::held, .quiet = true}, E::ran(Tm::next),
       {.phase = P::held, .quiet = true}, {}},
      {"quiet over", {.phase = P::held, .tries = 2, .quiet = true}, E::ran(Tm::quiet),
       {.phase = P::checking, .tries = 2}, {A::check()}},
      {"quiet over, network came back before it", {.phase = P::held, .tries = 2, .soon = true, .quiet = true},
       E::ran(Tm::quiet), {.phase = P::checking, .tries = 2, .soon = true}, {A::check()}},
      {"quiet over during a check", {.phase = P::checking, .quiet = true}, E::ran(Tm::quiet), {.phase = P::checking},
       {}},
      {"quiet over without a quiet", {.phase = P::waiting, .tries = 1}, E::ran(Tm::quiet),
       {.phase = P::waiting, .tries = 1}, {}},
      {"reopened page settled", {.phase = P::settling, .tries = 3}, E::ran(Tm::settle), {}, {}},
      {"settled without settling", {.phase = P::waiting, .tries = 2}, E::ran(Tm::settle),
       {.phase = P::waiting, .tries = 2}, {}},
  };
  for (const auto& r : rows) {
    const R::Step got = R::step(r.from, r.event);
    EXPECT_TRUE(got.state == r.to) << r.name;
    EXPECT_TRUE(got.actions == r.actions) << r.name;
  }
}

TEST_F(Reconnecting, PauseGrowsToAMinute) {
  const std::pair<unsigned, int> rows[] = {{0, 5},  {1, 10}, {2, 20},   {3, 40},
                                           {4, 60}, {5, 60}, {100, 60}, {~0u, 60}};
  for (auto [tries, seconds] : rows) EXPECT_EQ(Reconnect::pause(tries).count(), seconds) << "tries " << tries;
}

TEST_F(Reconnecting, RegisterComingBackIsOpenedWithOneLogLine) {
  failAtStart();
  const size_t logBefore = logLines().size();
  EXPECT_EQ(pending(), std::vector<unsigned>{5000});

  // Each failed check waits longer, and none of them writes to the log or touches the page.
  const unsigned pauses[] = {5000, 10000, 20000, 40000, 60000, 60000, 60000};
  for (unsigned ms : pauses) {
    ASSERT_NO_FATAL_FAILURE(tryOnce(ms, unreachable));
    EXPECT_EQ(checked.back(), saved);
  }
  EXPECT_EQ(checked.size(), std::size(pauses));
  EXPECT_EQ(pending(), std::vector<unsigned>{60000});
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(logLines().size(), logBefore);

  // The setup page stays usable meanwhile: a search is answered.
  term.message(keyed(R"({"cmd":"bul"})"), "about:blank");
  ASSERT_TRUE(runUntil([&] { return !host.scripts.empty(); }));
  EXPECT_EQ(pending(), std::vector<unsigned>{60000});

  ASSERT_NO_FATAL_FAILURE(tryOnce(60000, std::nullopt));
  EXPECT_EQ(host.loadedUrls.back(), std::make_pair(std::string(start), 60));
  const auto lines = logLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(logBefore), lines.end()),
            std::vector<std::string>{std::string("kayıtlı adres yeniden açıldı: ") + saved});
  EXPECT_EQ(readFile(T::serverFile()), std::string(saved) + "\n") << "saved again";
  EXPECT_EQ(host.scripts.size(), 1u) << "no reply goes to the page on success";
}

TEST_F(Reconnecting, OnlyForASavedAddressThatFailedToLoad) {
  struct Row {
    const char* name;
    std::function<void()> show;
    bool tries = false;  // a try is scheduled
  } rows[] = {
      // The one that does, beside those that do not.
      {"saved address whose page failed to load", [&] {
         writeServerFile(saved);
         term.loadFailed(7, "x");
       }, true},
      {"first start without an address", [&] { term.started(); }},
      {"failure without an address", [&] { term.loadFailed(7, "x"); }},
      {"cancelled load", [&] {
         writeServerFile(saved);
         term.loadFailed(FakeHost::engineCodes.cancelled, "x");
       }},
      {"settings entry", [&] {
         writeServerFile(saved);
         term.setup();
       }},
      {"saved address that forms no URL", [&] {
         writeServerFile("10.0.0.5:80 95");
         term.loadFailed(7, "x");
       }},
  };
  for (auto& r : rows) {
    SetUp();
    freshTerm();
    r.show();
    EXPECT_EQ(!host.timers.empty(), r.tries) << r.name;
  }
}

TEST_F(Reconnecting, UsersChoiceStopsItForGood) {
  struct Row {
    const char* name;
    std::function<void()> act;
  } rows[] = {
      {"baglan from the page", [&] { baglan("10.0.0.9"); }},
      {"baglan with an empty field", [&] { baglan(""); }},
      {"settings entry", [&] { term.setup(); }},
      {"another page", [&] { term.newWindow("https://firma.orbeno.cloud/public/garson/index.php"); }},
  };
  for (auto& r : rows) {
    for (bool inFlight : {false, true}) {
      const std::string input = std::string(r.name) + (inFlight ? ", check under way" : ", waiting");
      SetUp();
      freshTerm();
      checks.clear();
      failAtStart();
      ASSERT_EQ(pending(), std::vector<unsigned>{5000}) << input << ": the try before the choice";
      if (inFlight) {
        ASSERT_TRUE(host.fire(5000)) << input;
      }
      const size_t before = checks.size();
      r.act();
      EXPECT_TRUE(host.timers.empty()) << input;
      // A check that was under way is dropped even when it passes.
      host.calls.clear();
      if (inFlight) checks[before - 1](std::nullopt);
      EXPECT_TRUE(host.calls.empty()) << input;
      EXPECT_TRUE(host.timers.empty()) << input;
      // Neither the network coming back nor a crash of the page starts it again.
      term.network(false);
      term.network(true);
      term.crashed();
      EXPECT_TRUE(host.timers.empty()) << input;
      EXPECT_EQ(checks.size(), before + (std::string(r.name) == "baglan from the page")) << input;
    }
  }
}

TEST_F(Reconnecting, PageCrashAndReloadKeepItGoing) {
  failAtStart();
  term.crashed();
  term.reloadPage();
  EXPECT_EQ(host.calls, (std::vector<std::string>{"loadHtml", "loadHtml"}));
  EXPECT_EQ(pending(), std::vector<unsigned>{5000});
}

TEST_F(Reconnecting, NetworkBackTriesAtOnce) {
  failAtStart();
  ASSERT_NO_FATAL_FAILURE(tryOnce(5000, unreachable));
  ASSERT_NO_FATAL_FAILURE(tryOnce(10000, unreachable));
  EXPECT_EQ(pending(), std::vector<unsigned>{20000});

  const size_t logBefore = logLines().size();
  term.network(true);  // the state at launch: nothing happens, nothing is logged
  term.network(true);  // no change: the same
  EXPECT_EQ(checked.size(), 2u);
  term.network(false);
  term.network(false);
  EXPECT_EQ(checked.size(), 2u);
  term.network(true);
  EXPECT_EQ(checked.size(), 3u);
  // Each change logged once, as it came.
  const auto lines = logLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + logBefore, lines.end()),
            (std::vector<std::string>{Term::networkGoneLine, Term::networkBackLine}));
  EXPECT_TRUE(host.timers.empty());
  checks.back()(unreachable);
  checks.pop_back();
  EXPECT_EQ(pending(), std::vector<unsigned>{40000}) << "the schedule goes on after the early try";

  // Back while a check is under way: that check may have gone out before the network was up,
  // so the next one follows it at once.
  ASSERT_TRUE(host.fire(40000));
  clock += std::chrono::seconds(5);
  term.network(false);
  term.network(true);
  EXPECT_EQ(checked.size(), 4u) << "one check at a time";
  checks.back()(unreachable);
  checks.pop_back();
  EXPECT_EQ(checked.size(), 5u);
  EXPECT_TRUE(host.timers.empty());
  checks.back()(std::nullopt);
  EXPECT_EQ(host.loadedUrls.back().first, start);
}

// A network that goes away and comes back many times a second starts at most one try per 5 s.
TEST_F(Reconnecting, AFlappingNetworkNeverBeatsTheBackOff) {
  failAtStart();
  const struct {
    int afterMs;     // since the previous row
    size_t checks;   // checks made so far
  } rows[] = {{0, 1}, {200, 1}, {200, 1}, {4000, 1}, {600, 2}, {100, 2}, {5000, 3}};
  for (const auto& r : rows) {
    clock += std::chrono::milliseconds(r.afterMs);
    term.network(false);
    term.network(true);
    if (!checks.empty()) {  // each one fails at once, so the next may go
      auto done = std::move(checks.back());
      checks.pop_back();
      done(unreachable);
    }
    EXPECT_EQ(checked.size(), r.checks) << "after " << r.afterMs << " ms";
  }
}

// The person's hands on the setup page hold the tries: nothing replaces the page while they
// type or click, and the tries resume after two quiet minutes.
TEST_F(Reconnecting, InputOnTheSetupPagePausesTheTries) {
  failAtStart();
  EXPECT_EQ(pending(), std::vector<unsigned>{5000});
  term.input();
  EXPECT_EQ(pending(), std::vector<unsigned>{120000}) << "the try is held";
  term.input();
  EXPECT_EQ(pending(), std::vector<unsigned>{120000}) << "each input starts the quiet afresh";
  term.network(false);
  term.network(true);
  EXPECT_TRUE(checked.empty()) << "a network that comes back does not end the quiet";
  ASSERT_NO_FATAL_FAILURE(tryOnce(120000, unreachable));
  EXPECT_EQ(pending(), std::vector<unsigned>{10000}) << "the round goes on where it was";

  // A check under way when the person starts typing: its good answer waits for the quiet.
  ASSERT_TRUE(host.fire(10000));
  term.input();
  const size_t loads = host.loadedUrls.size();
  checks.back()(std::nullopt);
  checks.pop_back();
  EXPECT_EQ(host.loadedUrls.size(), loads) << "the register's page replaced the page being typed in";
  EXPECT_EQ(pending(), std::vector<unsigned>{120000});
  ASSERT_NO_FATAL_FAILURE(tryOnce(120000, std::nullopt));
  EXPECT_EQ(host.loadedUrls.back().first, start);

  // On a register's page input is the page's business: nothing is scheduled.
  host.timers.clear();
  term.input();
  EXPECT_TRUE(pending().empty());
}

TEST_F(Reconnecting, ReopenedPageFailingAgainKeepsTheLongerPause) {
  failAtStart();
  ASSERT_NO_FATAL_FAILURE(tryOnce(5000, unreachable));
  ASSERT_NO_FATAL_FAILURE(tryOnce(10000, std::nullopt));  // answers its check, then fails to load
  term.loadFailed(7, "x");
  EXPECT_EQ(pending(), std::vector<unsigned>{20000});

  ASSERT_NO_FATAL_FAILURE(tryOnce(20000, std::nullopt));
  ASSERT_EQ(host.timers.size(), 1u);
  const unsigned settle = host.timers[0].ms;
  EXPECT_GT(settle, 60000u) << "outlasts the start page's time-out";
  // The page stayed: a failure long after starts a new round from the first pause.
  ASSERT_TRUE(host.fire(settle));
  term.loadFailed(7, "x");
  EXPECT_EQ(pending(), std::vector<unsigned>{5000});
}

// The real check against a real server on the loopback: refused while it is down, then up.
TEST_F(Reconnecting, RealCheckOfARegisterThatComesBack) {
  lvtest::Refused down;
  const std::string address = "127.0.0.1:" + std::to_string(down.port());
  Term::Deps d = deps();
  d.check = Term::Deps().check;
  Term real(host, d);
  writeServerFile(address);
  real.started();
  real.loadFailed(7, "x");
  ASSERT_TRUE(host.fire(5000));
  ASSERT_TRUE(runUntil([&] { return !host.timers.empty(); }));
  EXPECT_EQ(pending(), std::vector<unsigned>{10000});

  lvtest::Server kasa;
  kasa.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/html");
  });
  kasa.start();
  const std::string back = kasa.at();
  writeServerFile(back);  // the register answers on a new port: the saved address is read again
  real.loadFailed(7, "x");
  host.calls.clear();
  ASSERT_TRUE(host.fire(5000));
  ASSERT_TRUE(runUntil([&] { return !host.calls.empty(); }));
  EXPECT_EQ(host.calls, std::vector<std::string>{"loadUrl http://" + back + "/public/pos/login.php 60"});
  EXPECT_EQ(logLines().back(), "kayıtlı adres yeniden açıldı: " + back);
}

}  // namespace
