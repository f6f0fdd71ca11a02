// Reconnecting by itself, in the real window with the real check: a register that is down
// when the terminal starts, one that comes back, one that never answers as a register, a
// user's connect that ends the tries, and the machine's network coming back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char failedShown[] =
    "location.href == 'about:blank' && document.getElementById('yr') && document.getElementById('yr').textContent"
    " && getComputedStyle(document.getElementById('err')).display == 'block'";
constexpr char reopenedLine[] = "kayıtlı adres yeniden açıldı: ";
constexpr char networkGoneLine[] = "ağ bağlantısı gitti";
// The page's own search, started when it is shown, has ended (and written its log line).
constexpr char searchDone[] = "document.getElementById('bulBtn').textContent == 'Yeniden ara'";

std::string registerPage(const std::string& ip) {
  return "location.href == 'http://" + ip + ":8095/public/pos/login.php' && document.readyState == 'complete'";
}

// A data folder whose saved address is the register host's.
std::string savedData(const std::string& name, const std::string& ip) {
  const std::string data = freshDir(name) + "/data";
  std::filesystem::create_directories(data + "/Lumavesta");
  std::ofstream(data + "/Lumavesta/server.txt") << ip << ":8095";
  return data;
}

size_t count(const std::string& data, const std::string& message) {
  size_t n = 0;
  for (auto& l : lines(logOf(data))) n += l.size() > 22 && l.compare(22, std::string::npos, message) == 0;
  return n;
}

// The next check of the register's login page that the simulator answered; absent when none
// came within timeout. Other requests (the page's search probes, other paths) are skipped.
std::optional<Clock::time_point> nextCheck(Sim& sim, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return std::nullopt;
    auto l = sim.line(left);
    if (!l) return std::nullopt;
    if (l->rfind("http GET /public/pos/login.php ", 0) == 0) return Clock::now();
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The terminal waits 5, 10, then 20 s between its tries. ctest runs this program with
// LV_TEST_TIME_SCALE, which the driver applies to those pauses, so that they pass quicker (the
// unit tests pin their exact lengths); the times below follow it. Without it the pauses are
// the real ones.
double timeScale() {
  const char* v = std::getenv("LV_TEST_TIME_SCALE");
  const double f = v ? std::strtod(v, nullptr) : 1;
  return std::isfinite(f) && f > 0 ? f : 1;
}
// A pause of the terminal as it runs here, in seconds.
double pause(double full) { return full * timeScale(); }
std::chrono::milliseconds ms(double s) { return std::chrono::milliseconds(std::llround(s * 1000)); }
std::chrono::seconds upTo(double s) { return std::chrono::seconds(std::llround(std::ceil(s))); }
// How much earlier than its pause a try may be seen: the test sees the failure, and each
// check's request, a little after it happened.
double slack() { return std::max(pause(1.5), 1.0); }

TEST(Reconnect, RegisterThatComesBackIsReopened) {
  const std::string ip = net("LV_IP_A");
  const std::string data = savedData("reconnect-back", ip);
  Terminal t(data);
  ASSERT_TRUE(t.until(failedShown, 60s)) << "the register is down: the setup page stands in";
  ASSERT_TRUE(t.until(searchDone));
  const size_t logged = lines(logOf(data)).size();

  Sim sim(net("LV_NS_A"), {"--name", "Kasa 1"});
  // The first try comes one pause after the failure; its check and the page take well under a second.
  ASSERT_TRUE(t.until(registerPage(ip), upTo(pause(5) + 15))) << t.text("location.href");
  EXPECT_EQ(t.text("document.querySelector('h1').textContent"), "Kasa 1");
  EXPECT_EQ(count(data, reopenedLine + ip + ":8095"), 1u) << read(logOf(data));
  EXPECT_EQ(lines(logOf(data)).size(), logged + 1) << read(logOf(data));
  EXPECT_EQ(read(data + "/Lumavesta/server.txt"), ip + ":8095");
  EXPECT_EQ(t.js("history.length"), 1) << "opened in place of the setup page, as a connect opens it";
}

// A host that answers, but not as a register: every check fails, the tries go on with a
// growing pause, nothing is logged, and the page stays in the user's hands.
TEST(Reconnect, RegisterThatNeverComesBack) {
  const std::string ip = net("LV_IP_A");
  const std::string data = savedData("reconnect-never", ip);
  Terminal t(data);
  ASSERT_TRUE(t.until(failedShown, 60s));
  // The pause runs from the failure, which the test sees only when it next looks, on a loaded
  // machine seconds later: the setup page's own start stands for it (a moment after the failure).
  const std::chrono::duration<double, std::milli> origin(t.js("performance.timeOrigin").get<double>());
  const auto failedAt =
      Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::system_clock::now().time_since_epoch() - origin);
  ASSERT_TRUE(t.until(searchDone));
  const size_t logged = lines(logOf(data)).size();
  Sim sim(net("LV_NS_A"), {"--name", "Kasa 1", "--status", "503"});

  auto first = nextCheck(sim, ms(pause(5) + 30));
  ASSERT_TRUE(first) << "no first try";
  auto second = nextCheck(sim, ms(pause(10) + 30));
  ASSERT_TRUE(second) << "no second try";
  auto third = nextCheck(sim, ms(pause(20) + 30));
  ASSERT_TRUE(third) << "no third try";
  const double a = seconds(*first - failedAt), b = seconds(*second - *first), c = seconds(*third - *second);
  std::printf("tries after %.1f s, then %.1f s, then %.1f s (pauses of %.1f, %.1f, %.1f s)\n", a, b, c, pause(5),
              pause(10), pause(20));
  EXPECT_GT(a, pause(5) - slack());
  EXPECT_GT(b, pause(10) - slack());
  EXPECT_GT(c, pause(20) - slack());
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  EXPECT_EQ(lines(logOf(data)).size(), logged) << read(logOf(data));
  EXPECT_TRUE(t.until(failedShown, 1s)) << "still the setup page";
  // Still usable: another search runs and ends.
  t.js("document.getElementById('bulBtn').click(); true");
  EXPECT_TRUE(t.until("document.getElementById('bulBtn').textContent == 'Yeniden ara'", 10s));
}

// The user connects elsewhere: the saved address is never tried again, even once it answers.
TEST(Reconnect, ConnectFromThePageStopsTheTries) {
  const std::string ip = net("LV_IP_A");
  const std::string data = savedData("reconnect-stop", ip);
  Terminal t(data);
  ASSERT_TRUE(t.until(failedShown, 60s));
  Sim sim(net("LV_NS_A"), {"--name", "Kasa 1", "--status", "503"});
  const auto first = nextCheck(sim, ms(pause(5) + 30));
  ASSERT_TRUE(first) << "no first try";

  // A connect to the other register host, where nothing listens: the page gets its error.
  const std::string other = net("LV_IP_B") + ":8095";
  t.js("document.getElementById('srv').value = '" + other + "'; document.getElementById('goBtn').click(); true");
  ASSERT_TRUE(t.until("document.getElementById('goBtn').textContent == 'Bağlan' && "
                      "document.getElementById('err').textContent.indexOf('Kasaya bağlanılamadı') == 0", 15s));

  // The next try was due one pause after the first; none comes, and the register answering
  // now changes nothing. Should the register have come back only after that moment, a try
  // then would have found nothing, so the one after it is waited for too.
  sim.stop();
  Sim back(net("LV_NS_A"), {"--name", "Kasa 1"});
  const auto due = *first + ms(pause(10));
  const auto watched = (Clock::now() < due ? due : due + ms(pause(20))) + 4s;
  EXPECT_FALSE(nextCheck(back, std::chrono::duration_cast<std::chrono::milliseconds>(watched - Clock::now())))
      << "tried again after the user's connect";
  EXPECT_EQ(t.text("location.href"), "about:blank");
  EXPECT_EQ(count(data, reopenedLine + ip + ":8095"), 0u);
}

// The machine's network goes away and comes back (the default route, as a lost Wi-Fi takes
// it): the next try goes at once instead of after its pause.
TEST(Reconnect, NetworkBackTriesAtOnce) {
  const std::string ip = net("LV_IP_A");
  const std::string data = savedData("reconnect-net", ip);
  Terminal t(data);
  ASSERT_TRUE(t.until(failedShown, 60s));
  Sim sim(net("LV_NS_A"), {"--name", "Kasa 1", "--status", "503"});
  ASSERT_TRUE(nextCheck(sim, ms(pause(5) + 30))) << "no first try";
  const auto second = nextCheck(sim, ms(pause(10) + 30));
  ASSERT_TRUE(second) << "no second try";  // the next one is a 20 s pause away

  std::this_thread::sleep_for(1s);
  auto down = lvtest::run({"ip", "route", "del", "default"});
  ASSERT_EQ(down.exit, 0) << down.err;
  // The terminal's own sign that it saw the network go (however loaded the machine).
  bool noticed = false;
  for (auto end = Clock::now() + 30s; !noticed && Clock::now() < end; std::this_thread::sleep_for(100ms))
    noticed = count(data, networkGoneLine) == 1;
  ASSERT_TRUE(noticed) << "the terminal never logged the network going away: " << read(logOf(data));
  const auto backAt = Clock::now();
  // What is left of the pause now: a try that waited for it comes after half of that.
  const double left = pause(20) - seconds(backAt - *second);
  ASSERT_GT(left, 2.0) << "the pause had almost ended before the network came back";
  auto up = lvtest::run({"ip", "route", "add", "default", "dev", "t1"});
  ASSERT_EQ(up.exit, 0) << up.err;
  auto next = nextCheck(sim, ms(pause(20) + 5));
  ASSERT_TRUE(next) << "no try after the network came back";
  std::printf("try %.2f s after the network came back (pause then in force: %.1f s, %.1f s of it left)\n",
              seconds(*next - backAt), pause(20), left);
  EXPECT_LT(seconds(*next - backAt), left / 2) << "waited for the pause instead";
}

// A network that flaps (the route away and back five times a second) never checks the register
// faster than once per 5 s: each coming back may start a try at once, but not sooner than that.
TEST(Reconnect, AFlappingNetworkNeverBeatsTheBackOff) {
  const std::string ip = net("LV_IP_A");
  const std::string data = savedData("reconnect-flap", ip);
  Terminal t(data);
  ASSERT_TRUE(t.until(failedShown, 60s));
  Sim sim(net("LV_NS_A"), {"--name", "Kasa 1", "--status", "503"});
  ASSERT_TRUE(nextCheck(sim, 15s)) << "no first try";
  const auto start = Clock::now();
  int checks = 0;
  std::thread counter([&] {
    while (Clock::now() - start < 12s)
      if (nextCheck(sim, 500ms)) ++checks;
  });
  while (Clock::now() - start < 11s) {
    lvtest::run({"ip", "route", "del", "default"});
    std::this_thread::sleep_for(100ms);
    lvtest::run({"ip", "route", "add", "default", "dev", "t1"});
    std::this_thread::sleep_for(100ms);
  }
  counter.join();
  std::printf("checks in 12 s of a network flapping five times a second: %d\n", checks);
  EXPECT_GE(checks, 1) << "the network coming back never started a try";
  // One per 5 s in 11 s of flapping is three; one more may fall at the window's edges. Without the
  // limit there would be about fifty.
  EXPECT_LE(checks, 4) << "the flapping network beat the 5 s limit";
}

// The person types in the setup page while the saved register comes back: the page and the text
// stay, and no check goes out, until two minutes have passed without input; then the register's
// page comes back by itself.
TEST(Reconnect, TypingOnTheSetupPageHoldsTheTries) {
  const std::string ip = net("LV_IP_A");
  const std::string data = savedData("reconnect-typing", ip);
  Terminal t(data);
  ASSERT_TRUE(t.until(failedShown, 60s));
  // Real key presses through the X server, into the address field.
  const std::string xid = std::to_string(t.call("state")["xid"].get<unsigned long>());
  t.js("var f = document.getElementById('srv'); f.value = ''; f.focus(); true");
  // The terminal takes the last key at this moment or later, however slow the machine is to
  // show the text; the quiet time is measured from here.
  Clock::time_point typed;
  for (std::vector<std::string> args : {std::vector<std::string>{"windowfocus", "--sync", xid},
                                        std::vector<std::string>{"type", "--delay", "50", "10.0.0."}}) {
    args.insert(args.begin(), {"timeout", "20", "xdotool"});
    typed = Clock::now();
    auto r = lvtest::run(args);
    ASSERT_EQ(r.exit, 0) << r.err;
  }
  ASSERT_TRUE(t.until("document.getElementById('srv').value == '10.0.0.'", 10s))
      << t.text("document.getElementById('srv').value");

  Sim sim(net("LV_NS_A"), {"--name", "Kasa 1"});
  // Longer than the first two pauses (5 s and 10 s): without the hold the register's page would
  // have replaced the setup page by now.
  EXPECT_FALSE(nextCheck(sim, std::chrono::milliseconds(static_cast<long>(pause(20) * 1000))))
      << "a check went out while the person was typing";
  EXPECT_EQ(t.text("document.getElementById('srv').value"), "10.0.0.");
  EXPECT_TRUE(t.js(failedShown).get<bool>()) << "the setup page was replaced";

  // Without input the tries resume two minutes after the last key, not sooner.
  auto check = nextCheck(sim, std::chrono::milliseconds(static_cast<long>(pause(150) * 1000)));
  ASSERT_TRUE(check) << "the tries never resumed";
  std::printf("first check %.1f s after the typing began (quiet time %.0f s)\n", seconds(*check - typed), pause(120));
  EXPECT_GE(seconds(*check - typed), pause(120));
  EXPECT_TRUE(t.until(registerPage(ip), 30s)) << "the register's page did not come back";
}

}  // namespace
}  // namespace e2e
