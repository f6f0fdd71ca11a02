// A fleet of terminals over a simulated week, meeting one release that does not start on 30 % of
// the machines. Each terminal decides as the terminal does (the version rule, its bucket against
// the share in force, a rolled-back version tried once more after 24 h and refused after a second
// failure); the update folder's access log gets the lines a web server would write, and every 10
// minutes a cron job runs rollout-status's own rule over it. Prints, for a staged release and for
// one published to everyone at once: the terminals that took the release, those on which it failed
// to start, the rollbacks, and when the rollout was halted.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "tools/access_log.h"
#include "updater/manifest.h"
#include "updater/rollback.h"
#include "updater/rollout.h"
#include "updater/version.h"

namespace {

constexpr std::int64_t minute = 60, hour = 3600, day = 86400, week = 7 * day;
constexpr std::int64_t firstWait = 20, period = 1800;
// From the install to the rollback report: the installer's wait for a start report (90 s), the
// swap back, and the old version's start, which sends the report.
constexpr std::int64_t reportAfter = 95;
constexpr std::int64_t retryAfter = day;
constexpr char running[] = "2.0.0";
constexpr char bad[] = "2.1.0";
// Day 0 of the week, 10:00: the release goes up.
constexpr std::int64_t published = 10 * hour;

// When a shop's terminal runs: a day's start and end, or always for a shop that never closes.
struct Shop {
  bool always = false;
  std::int64_t phase = 0;  // of the check cycle of a terminal that runs on
  std::int64_t open[8], close[8];
};

struct Terminal {
  std::string id;
  bool failsHere = false;  // the bad release does not start on this machine
  Shop shop;
  // What the terminal's data folder holds.
  bool onBad = false;
  int failures = 0;
  std::int64_t refusedUntil = -1;
};

struct Plan {
  const char* name;
  std::optional<Updater::Rollout> rollout;  // the manifest's; absent: everyone at once
  std::optional<double> haltAbove;          // the cron job's --halt-above
};

struct Figures {
  long took = 0;       // terminals that installed the release and ran it
  long failed = 0;     // terminals on which it was started and failed
  long rollbacks = 0;  // rollbacks, retries included
  long checks = 0;
  long downloads = 0;
  std::optional<std::int64_t> halted;  // after publishing
};

std::vector<Terminal> makeFleet(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> open(8.5 * hour, 1.25 * hour), close(22.5 * hour, 1.0 * hour);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::int64_t> phase(0, period - 1);
  std::vector<Terminal> fleet(n);
  for (auto& t : fleet) {
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    t.id = id;
    t.failsHere = percent(rng) < 30;
    t.shop.always = percent(rng) < 10;
    t.shop.phase = phase(rng);
    for (int d = 0; d < 8; ++d) {
      const auto o = std::clamp<std::int64_t>(static_cast<std::int64_t>(open(rng)), 5 * hour, 14 * hour);
      const auto c = std::clamp<std::int64_t>(static_cast<std::int64_t>(close(rng)), o + 4 * hour, day - 1);
      t.shop.open[d] = d * day + o;
      t.shop.close[d] = d * day + c;
    }
  }
  return fleet;
}

// The first check at or after t of a terminal that (re)starts at t or keeps running.
std::optional<std::int64_t> nextStart(const Terminal& t, std::int64_t from) {
  if (t.shop.always) return from;
  for (int d = 0; d < 8; ++d) {
    if (from < t.shop.open[d]) return t.shop.open[d] + firstWait;
    if (from < t.shop.close[d]) return from;
  }
  return std::nullopt;
}
bool openAt(const Terminal& t, std::int64_t at) {
  if (t.shop.always) return true;
  for (int d = 0; d < 8; ++d)
    if (at >= t.shop.open[d] && at < t.shop.close[d]) return true;
  return false;
}

// Each terminal asks from an address of its own; the package is whole, as rollout-status counts it.
constexpr std::int64_t packageSize = 81234;
std::string logLine(const std::string& target, int status, int terminal, std::int64_t bytes) {
  char client[32];
  std::snprintf(client, sizeof client, "10.%d.%d.%d", terminal >> 16 & 255, terminal >> 8 & 255, terminal & 255);
  return std::string(client) + " - - [17/Dec/2026:10:00:00 +0000] \"GET " + target + " HTTP/1.1\" " +
         std::to_string(status) + " " + std::to_string(bytes) + " \"-\" \"curl/7.88.1\"";
}

Figures simulate(std::vector<Terminal> fleet, const Plan& plan) {
  using Event = std::pair<std::int64_t, int>;  // time, terminal; -1: the cron job
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  for (int i = 0; i < static_cast<int>(fleet.size()); ++i) {
    const Terminal& t = fleet[i];
    // The first check after publishing: a running terminal's next half-hour tick, else its start.
    std::int64_t first;
    if (t.shop.always || openAt(t, published)) {
      const std::int64_t since = t.shop.always ? published - t.shop.phase : t.shop.open[0] + firstWait;
      first = published + (period - (published - since) % period) % period;
    } else {
      first = *nextStart(t, published);
    }
    events.push({first, i});
  }
  if (plan.haltAbove) events.push({published + 10 * minute, -1});

  std::optional<Updater::Rollout> rollout = plan.rollout;
  if (rollout && rollout->days) rollout->start = published;
  const std::string name = std::string("Lumavesta-") + bad + "-" + Updater::platformKey + ".zip";
  const std::string pkg = std::string(Updater::updateFolder) + "/" + name;
  const std::string report = Updater::reportUrl("", bad);
  tool::access::Count log(tool::access::Folder{0, {{name, packageSize}}});
  Figures f;
  std::vector<bool> failedOnce(fleet.size()), took(fleet.size());
  // Rollback reports arrive later than the install that causes them.
  std::priority_queue<Event, std::vector<Event>, std::greater<>> reports;  // time, terminal

  while (!events.empty()) {
    const auto [at, i] = events.top();
    events.pop();
    if (at >= published + week) break;
    while (!reports.empty() && reports.top().first <= at) {
      log.add(tool::access::readHit(logLine(report, 404, reports.top().second, 153)));
      reports.pop();
    }
    if (i < 0) {
      // rollout-status --halt-above over the whole log so far.
      if (!(rollout && rollout->share == 0) && tool::access::haltsAt(log.tallies()[bad], *plan.haltAbove)) {
        rollout = Updater::Rollout{0, 0, 0};
        f.halted = at - published;
      }
      events.push({at + 10 * minute, -1});
      continue;
    }
    Terminal& t = fleet[i];
    ++f.checks;
    auto again = [&](std::int64_t from) {
      if (auto n = nextStart(t, from)) events.push({*n, i});
    };
    const bool offered = Updater::compare(running, bad) == Updater::Verdict::newer && !t.onBad && t.failures < 2 &&
                         at >= t.refusedUntil && (!rollout || Updater::takes(*rollout, t.id, bad, at));
    if (!offered) {
      if (t.onBad || t.failures >= 2) continue;  // nothing more will ever be offered in this week
      again(at + period);
      continue;
    }
    ++f.downloads;
    log.add(tool::access::readHit(logLine(pkg, 200, i, packageSize)));
    if (!t.failsHere) {
      t.onBad = true;
      took[i] = true;
      continue;
    }
    // Started and failed: rolled back, reported at the old version's start, refused for a day
    // and for good after the second time.
    ++f.rollbacks;
    failedOnce[i] = true;
    ++t.failures;
    t.refusedUntil = at + retryAfter;
    reports.push({at + reportAfter, i});
    again(at + reportAfter + firstWait);
  }
  f.took = std::count(took.begin(), took.end(), true);
  f.failed = std::count(failedOnce.begin(), failedOnce.end(), true);
  return f;
}

std::string when(const std::optional<std::int64_t>& t) {
  if (!t) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lldd %02lld:%02lld", static_cast<long long>(*t / day),
                static_cast<long long>(*t % day / hour), static_cast<long long>(*t % hour / minute));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261217;
  const auto fleet = makeFleet(n, seed);
  long failsHere = 0;
  for (const auto& t : fleet) failsHere += t.failsHere;

  const std::vector<Plan> plans = {
      {"staged 5 %, 7-day ramp, halt above 2 %", Updater::Rollout{5, 0, 7}, 2.0},
      {"staged 5 %, 7-day ramp, no halt", Updater::Rollout{5, 0, 7}, std::nullopt},
      {"at once, halt above 2 %", std::nullopt, 2.0},
      {"at once, no halt", std::nullopt, std::nullopt},
  };
  std::printf("fleet: %d terminals, the release fails to start on %ld (%.1f %%); one week from day 0 10:00,\n"
              "checks 20 s after each start and every 30 min; shops open about 08:30 to 22:30, 10 %% never close;\n"
              "a rolled-back version is tried once more after 24 h and refused after a second failure\n\n",
              n, failsHere, 100.0 * static_cast<double>(failsHere) / n);
  std::printf("%-42s %9s %9s %8s %9s %10s %14s %9s\n", "plan", "took it", "failed", "failed%", "rollbacks",
              "downloads", "halted after", "vs once");
  std::vector<Figures> out;
  for (const auto& plan : plans) out.push_back(simulate(fleet, plan));
  const double once = static_cast<double>(std::max(1L, out.back().failed));
  for (std::size_t k = 0; k < plans.size(); ++k) {
    const Figures& f = out[k];
    std::printf("%-42s %9ld %9ld %7.2f%% %9ld %10ld %14s %8.3fx\n", plans[k].name, f.took, f.failed,
                100.0 * static_cast<double>(f.failed) / n, f.rollbacks, f.downloads, when(f.halted).c_str(),
                static_cast<double>(f.failed) / once);
  }
  std::printf("\nfailed: terminals that started the bad release and lost it to a rollback (an outage each);\n"
              "vs once: failed against publishing to everyone at once with no halt, in this same run\n");
  return 0;
}
