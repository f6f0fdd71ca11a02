// The time from a register answering again to its page shown in the terminal, against the
// time left until the try that was due anyway (the baseline: a terminal that only tried on its
// schedule shows the page then, so its ratio is 1). The terminal starts with the register down,
// shows the setup page, and the register comes back after a chosen delay; one more case brings
// the machine's network back at the same moment, which makes the next try go at once. Median
// over a few runs per case. Runs inside scripts/netns under Xvfb with a D-Bus session (the
// bench_reconnect target does that).
//   reconnect_bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/reconnect.h"
#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char failedShown[] =
    "location.href == 'about:blank' && document.getElementById('yr') && document.getElementById('yr').textContent"
    " && getComputedStyle(document.getElementById('err')).display == 'block'";

// The time of the first try after `at` seconds from the failure, on the terminal's own schedule.
double tryAfter(double at) {
  double next = 0;
  for (unsigned tries = 0;; ++tries) {
    next += static_cast<double>(Reconnect::pause(tries).count());
    if (next > at) return next;
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Run {
  double shown;      // seconds from the register answering to its page shown
  double afterCheck;  // of which from the check's request reaching the register
};

// One run.
Run once(double backAfter, bool network, int run) {
  const std::string ip = e2e::net("LV_IP_A");
  const std::string data = e2e::freshDir("run" + std::to_string(run)) + "/data";
  std::filesystem::create_directories(data + "/Lumavesta");
  std::ofstream(data + "/Lumavesta/server.txt") << ip << ":8095";
  const std::string page =
      "location.href == 'http://" + ip + ":8095/public/pos/login.php' && document.readyState == 'complete'";

  e2e::Terminal t(data);
  if (!t.until(failedShown, 60s)) throw std::runtime_error("no setup page");
  const auto failedAt = Clock::now();
  if (network) lvtest::run({"ip", "route", "del", "default"});
  std::this_thread::sleep_until(failedAt + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(backAfter)));
  e2e::Sim sim(e2e::net("LV_NS_A"), {"--name", "Kasa 1"});
  const auto answering = Clock::now();
  if (network) lvtest::run({"ip", "route", "add", "default", "dev", "t1"});
  // A tight poll of the page and of the register's request lines: read to about 20 ms.
  std::optional<Clock::time_point> checked;
  for (;;) {
    while (auto l = sim.line(5ms))  // whole milliseconds: a shorter wait reads nothing
      if (!checked && l->rfind("http GET /public/pos/login.php ", 0) == 0) checked = Clock::now();
    try {
      if (t.js("!!(" + std::string(page) + ")") == true) break;
    } catch (const std::runtime_error&) {
    }
    if (Clock::now() - answering > 120s) throw std::runtime_error("the register's page never came back");
    std::this_thread::sleep_for(20ms);
  }
  const auto shown = Clock::now();
  return {seconds(shown - answering), checked ? seconds(shown - *checked) : -1};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  struct Case {
    double backAfter;
    bool network;
  } cases[] = {{2, false}, {8, false}, {20, false}, {20, true}};
  std::printf("register back after failure | network | time left to the due try | median time to its page (runs) | "
              "of which from the check on | ratio to the time left\n");
  int run = 0;
  for (const auto& c : cases) {
    std::vector<double> times, tails;
    for (int i = 0; i < runs; ++i) {
      try {
        Run r = once(c.backAfter, c.network, run++);
        times.push_back(r.shown);
        tails.push_back(r.afterCheck);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "run failed: %s\n", e.what());
        return 1;
      }
    }
    const double m = median(times), left = tryAfter(c.backAfter) - c.backAfter;
    std::printf("%.0f s | %s | %.0f s | %.2f s (", c.backAfter, c.network ? "back with it" : "stayed up", left, m);
    for (size_t i = 0; i < times.size(); ++i) std::printf("%s%.2f", i ? " " : "", times[i]);
    std::printf(") | %.2f s | %.2f\n", median(tails), m / left);
    std::fflush(stdout);
  }
  return 0;
}
