// The terminal beside the engine's floor (on its defaults and on the terminal's rendering path) and
// a Chromium app window, in one run and on the same
// page (the setup page as the terminal fills it at a first start):
//   - start to the page's first finished load,
//   - total PSS of every process of the program (the engine's web and network processes, or
//     Chromium's renderers and helpers, all counted), its own process's RSS and peak,
//   - CPU at rest with the page shown, the program's own process and all of its processes;
// for the terminal on both rendering paths: the one it picks here (Xvfb has no GPU, so the
// software path), and the accelerated one asked for through the user's own variables.
// Runs inside scripts/netns under Xvfb with a D-Bus session (the bench_shell target does
// that), because the terminal's setup page searches the network.
// The terminal's and the floor's start is also printed step by step (the "step" lines of
// loaded.h), and what wakes their processes at rest, thread by thread.
// CPU at rest is measured for REST-SECONDS from SETTLE-SECONDS after the load, in every run for
// the terminal and the least program on its path, in the first run for the others.
//   shell_bench FLOOR TERMINAL [CHROMIUM|-] [RUNS] [REST-SECONDS] [SETTLE-SECONDS]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/procs.h"
#include "bench/shell_bench/run.h"
#include "core/files.h"
#include "shell/host/render.h"
#include "shell/term.h"
#include "tests/support/servers.h"

namespace {

using namespace shellbench;

// Reads the program's output until "loaded"; the steps it printed on the way go to steps, in ms
// from t0.
bool waitPrinted(const Running& r, std::chrono::seconds limit, Clock::time_point t0,
                 std::map<std::string, double>& steps) {
  Lines lines(r.out);
  const auto end = Clock::now() + limit;
  const long long from = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
  while (auto line = lines.next(end)) {
    if (*line == "loaded") return true;
    char name[64];
    long long ns = 0;
    if (std::sscanf(line->c_str(), "step %63s %lld", name, &ns) == 2) steps[name] = double(ns - from) / 1e6;
  }
  return false;
}

// Time on a processor (ns) and wakeups of the program's threads over a while, in all, by thread
// name in its own process and by process name.
struct Rest {
  long long ownNs = 0, allNs = 0;
  long ownWakeups = 0, allWakeups = 0;
  std::map<std::string, long> ownByThread;   // the program's own process, by thread name
  std::map<std::string, long> allByProcess;  // every process, by its name
};

struct ThreadAt {
  bool own;
  std::string process, name;
  long long ns;
  long wakeups;
};

std::map<pid_t, ThreadAt> threadsNow(pid_t root) {
  std::map<pid_t, ThreadAt> all;
  for (pid_t p : procs::tree(root)) {
    const std::string pname = procs::name(p);
    for (auto& t : procs::threadsOf(p)) all[t.tid] = {p == root, pname, t.name, t.runNs, t.wakeups};
  }
  return all;
}

// From a to b: every thread alive at b, counted from a where it was there already (threads that
// ended in between are not seen).
Rest since(const std::map<pid_t, ThreadAt>& a, const std::map<pid_t, ThreadAt>& b) {
  Rest d;
  for (auto& [tid, t] : b) {
    auto was = a.find(tid);
    const long long ns = t.ns - (was != a.end() ? was->second.ns : 0);
    const long woken = t.wakeups - (was != a.end() ? was->second.wakeups : 0);
    d.allNs += ns;
    d.allWakeups += woken;
    d.allByProcess[t.process] += woken;
    if (!t.own) continue;
    d.ownNs += ns;
    d.ownWakeups += woken;
    d.ownByThread[t.name] += woken;
  }
  return d;
}

struct Sample {
  double loadMs = 0;
  std::map<std::string, double> steps;  // ms from the program's start
  procs::Totals total;
  long ownRss = 0, ownPeak = 0;
  double cpuOwn = -1, cpuAll = -1;  // % of one core
  Rest rest;                        // over the rest window
};

int restSeconds = 20;
int settleSeconds = 30;

std::atomic<long long> calledBackAt{0};  // steady-clock ticks of the page's "loaded" call

Sample measure(const Program& prog, const std::string& work, bool withCpu) {
  std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "/data/Lumavesta'").c_str());  // a first start every time
  if (!prog.saved.empty()) std::ofstream(work + "/data/Lumavesta/server.txt") << prog.saved << "\n";
  calledBackAt = 0;
  auto t0 = Clock::now();
  Running r = spawn(prog, work);
  bool loaded = false;
  std::map<std::string, double> steps;
  if (prog.tellsLoaded) {
    loaded = waitPrinted(r, 120s, t0, steps);
  } else {
    for (auto limit = t0 + 120s; !calledBackAt && Clock::now() < limit;) std::this_thread::sleep_for(2ms);
    loaded = calledBackAt != 0;
  }
  if (!loaded) {
    std::fprintf(stderr, "%s never reported its page loaded\n", prog.label.c_str());
    end(prog, r);
    std::exit(1);
  }
  Sample s;
  auto at = prog.tellsLoaded ? Clock::now() : Clock::time_point(Clock::duration(calledBackAt.load()));
  s.loadMs = std::chrono::duration<double, std::milli>(at - t0).count();
  // The register search, the first paint and the updater's first check are over (it starts 20 s
  // after the start; in the test network its name lookup takes 5 s to fail).
  std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
  s.steps = std::move(steps);
  if (withCpu) {
    auto a = threadsNow(r.pid);
    std::this_thread::sleep_for(std::chrono::seconds(restSeconds));
    s.rest = since(a, threadsNow(r.pid));
    s.cpuOwn = double(s.rest.ownNs) / 1e7 / restSeconds;
    s.cpuAll = double(s.rest.allNs) / 1e7 / restSeconds;
  }
  s.total = procs::sum(procs::snapshot(r.pid));
  s.ownRss = procs::rssKb(r.pid);
  s.ownPeak = procs::peakKb(r.pid);
  end(prog, r);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_bench FLOOR TERMINAL [CHROMIUM|-] [RUNS] [REST-SECONDS] [SETTLE-SECONDS]\n");
    return 2;
  }
  const std::string chromium = argc > 3 ? argv[3] : "-";
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  if (argc > 5) restSeconds = std::max(1, std::atoi(argv[5]));
  if (argc > 6) settleSeconds = std::max(0, std::atoi(argv[6]));
  // What the rendering probe costs at start where it runs (machines with a GPU device).
  std::vector<double> probeMs;
  std::string probed;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    probed = host::probeGl().value_or("no GL");
    probeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);  // helpers that leave their parent stay countable here
  char tmpl[] = "/tmp/lv-shell-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;

  // The same page for Chromium, from a server on the loopback, calling back once loaded.
  lvtest::Server server;
  const std::string page = Term::fill(Term::setupHtml, Term::js(""), Term::js(""), T::version()) +
                           "<script>addEventListener('load', () => fetch('/loaded'))</script>";
  server.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  // A register's login page, as kasa-sim serves it, for the rest figures with a register's page shown.
  server.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html>\n<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Kasa - Giriş</title>"
                    "</head>\n<body style=\"font-family:sans-serif;background:#0D2A44;color:#fff;padding:2em\">\n"
                    "<h1>Deneme Kasası</h1>\n<p>Orbeno Kasa giriş sayfası.</p>\n<form><input name=\"kullanici\">"
                    "<input name=\"sifre\" type=\"password\"><button>Giriş</button></form>\n</body></html>\n",
                    "text/html; charset=utf-8");
  });
  server.routes().Get("/loaded", [](const httplib::Request&, httplib::Response& res) {
    if (!calledBackAt) calledBackAt = Clock::now().time_since_epoch().count();
    res.set_content("", "text/plain");
  });
  server.start();

  // The accelerated path as a user asks for it: the terminal keeps the user's variables.
  const std::map<std::string, std::string> accelerated{{"GSK_RENDERER", "gl"}, {"WEBKIT_FORCE_COMPOSITING_MODE", "1"}};
  std::vector<Program> programs{
      {"least GTK + WebKit program", {argv[1]}, {}, true, true, {}},
      {"terminal, path chosen (software)", {argv[2]}, {}, true, true, {}},
      {"terminal, accelerated path", {argv[2]}, accelerated, true, true, {}},
      {"least program, terminal's path", {argv[1], "--same-path"}, {}, true, true, {}},
  };
  const size_t least = 0, terminal = 1, fast = 2, leastSamePath = 3, chromiumAt = 4;
  if (chromium != "-")
    programs.push_back({"Chromium --app window",
                        {chromium, "--app=http://" + server.at() + "/", "--no-sandbox", "--disable-gpu",
                         "--disable-quic", "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-default-browser-check",
                         "--password-store=basic", "--window-position=0,0", "--window-size=1280,800",
                         "--user-data-dir={WORK}/chromium"},
                        {},
                        false,
                        false,
                        {}});
  else
    std::printf("(no Chromium given: its column is left out)\n");
  // Both again with a register's page shown (the terminal opens its saved address at start).
  const size_t onRegister = programs.size(), leastOnRegister = onRegister + 1;
  programs.push_back({"terminal, a register's page", {argv[2]}, {}, true, true, server.at()});
  programs.push_back({"least program, same path, register",
                      {argv[1], "--same-path", "--url", "http://" + server.at() + "/public/pos/login.php"},
                      {},
                      true,
                      true,
                      {}});

  // One unmeasured start of each warms the file cache for all alike.
  for (size_t p = 0; p < programs.size(); ++p) measure(programs[p], work + "/" + std::to_string(p), false);

  struct Figures {
    std::vector<double> load, pss, rss, peak, procs, cpuOwn, cpuAll, wakeOwn, wakeAll;
    std::map<std::string, std::vector<double>> steps;
    Rest lastRest;
  };
  std::vector<Figures> fig(programs.size());
  for (int i = 0; i < runs; ++i) {
    std::printf("run %d:", i + 1);
    for (size_t p = 0; p < programs.size(); ++p) {
      const bool rest = i == 0 || p == terminal || p == leastSamePath || p == onRegister || p == leastOnRegister;
      Sample s = measure(programs[p], work + "/" + std::to_string(p), rest);
      auto& f = fig[p];
      if (rest) {
        f.cpuOwn.push_back(s.cpuOwn);
        f.cpuAll.push_back(s.cpuAll);
        f.wakeOwn.push_back(double(s.rest.ownWakeups) / restSeconds);
        f.wakeAll.push_back(double(s.rest.allWakeups) / restSeconds);
        f.lastRest = s.rest;
      }
      for (auto& [k, v] : s.steps) f.steps[k].push_back(v);
      f.load.push_back(s.loadMs);
      f.pss.push_back(s.total.pss / 1024.0);
      f.rss.push_back(s.ownRss / 1024.0);
      f.peak.push_back(s.ownPeak / 1024.0);
      f.procs.push_back(s.total.procs);
      std::printf(" | %s %.0f ms %.0f MiB %.4f %%", programs[p].label.c_str(), s.loadMs, s.total.pss / 1024.0,
                  rest ? s.cpuAll : -1.0);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  std::system(("rm -rf '" + work + "'").c_str());

  std::printf("\nmedians of %d runs; CPU and wakeups over %d s at rest from %d s after the load (one core = 100 %%; "
              "all runs for the terminal and the least program on its path, the first for the others)\n",
              runs, restSeconds, settleSeconds);
  std::printf("%-34s %9s %10s %6s %9s %9s %9s %9s\n", "", "start ms", "total PSS", "procs", "own RSS", "own peak",
              "CPU own", "CPU all");
  for (size_t p = 0; p < programs.size(); ++p) {
    auto& f = fig[p];
    std::printf("%-34s %9.0f %6.0f MiB %6.0f %5.0f MiB %5.0f MiB %7.4f %% %7.4f %%\n", programs[p].label.c_str(),
                median(f.load), median(f.pss), median(f.procs), median(f.rss), median(f.peak), median(f.cpuOwn),
                median(f.cpuAll));
  }

  // The start step by step, the terminal beside the least program on its path (ms from the
  // process's start; in brackets, since the step before).
  {
    const char* order[] = {"main", "composed", "gtk", "activate", "window", "asked", "committed", "finished"};
    const char* what[] = {"main() entered (loading, linking)", "terminal composed (path, application)",
                          "GTK set up (startup; D-Bus name)", "activate", "window and view made",
                          "first page asked, window shown", "first document committed", "first load finished"};
    std::printf("\nstart, step by step (medians, ms from the start; in brackets since the step before)\n");
    std::printf("  %-40s %18s %18s\n", "", "terminal", "least, same path");
    double prevT = 0, prevF = 0;
    for (size_t k = 0; k < std::size(order); ++k) {
      auto at = [&](size_t p, double& prev) {
        auto it = fig[p].steps.find(order[k]);
        if (it == fig[p].steps.end()) return std::string(18, ' ').replace(17, 1, "-");
        double v = median(it->second);
        char out[64];
        std::snprintf(out, sizeof out, "%8.0f (%+6.0f)", v, v - prev);
        prev = v;
        return std::string(out);
      };
      std::string a = at(terminal, prevT), b = at(leastSamePath, prevF);
      std::printf("  %-40s %18s %18s\n", what[k], a.c_str(), b.c_str());
    }
  }

  // What wakes them at rest: wakeups/s of the program's own process by thread, and of every
  // process (medians; by thread and process from the last run).
  std::printf("\nwakeups at rest, per second (voluntary context switches; median of the runs)\n");
  for (size_t p : {terminal, leastSamePath, least, onRegister, leastOnRegister}) {
    auto& f = fig[p];
    std::printf("  %-34s own process %6.2f/s, all processes %7.2f/s\n", programs[p].label.c_str(), median(f.wakeOwn),
                median(f.wakeAll));
    std::printf("    own threads (last run):");
    for (auto& [name, n] : f.lastRest.ownByThread)
      if (n > 0) std::printf(" %s %.2f", name.c_str(), double(n) / restSeconds);
    std::printf("\n    processes (last run):");
    for (auto& [name, n] : f.lastRest.allByProcess)
      if (n > 0) std::printf(" %s %.2f", name.c_str(), double(n) / restSeconds);
    std::printf("\n");
  }

  auto ratio = [&](size_t a, size_t b, auto pick) { return pick(fig[a]) / pick(fig[b]); };
  auto load = [](const Figures& f) { return median(f.load); };
  auto pss = [](const Figures& f) { return median(f.pss); };
  auto cpu = [](const Figures& f) { return median(f.cpuAll); };
  const bool withChromium = chromium != "-";
  std::printf("\nthe terminal (path chosen) against the baselines of this run\n");
  std::printf("  against the least program on GTK's and WebKit's defaults (what the path choice gives a shop)\n");
  std::printf("    total PSS %.2fx (goal 0.65x), start %.2fx (goal 1.0x), CPU at rest %.2fx (goal 1.2x)\n",
              ratio(terminal, least, pss), ratio(terminal, least, load), ratio(terminal, least, cpu));
  std::printf("  against the least program on the terminal's path (what the terminal costs over the engine)\n");
  std::printf("    total PSS %.2fx, start %.2fx, CPU at rest %.2fx\n", ratio(terminal, leastSamePath, pss),
              ratio(terminal, leastSamePath, load), ratio(terminal, leastSamePath, cpu));
  if (withChromium)
    std::printf("  against Chromium: total PSS %.2fx (goal 0.6x), start %.2fx (its time: the page's load event "
                "calling back)\n",
                ratio(terminal, chromiumAt, pss), ratio(terminal, chromiumAt, load));
  std::printf("  with a register's page shown, against the least program on its path showing it: total PSS %.2fx, "
              "start %.2fx, CPU at rest %.2fx (own process %.4f %% against %.4f %%)\n",
              ratio(onRegister, leastOnRegister, pss), ratio(onRegister, leastOnRegister, load),
              ratio(onRegister, leastOnRegister, cpu), median(fig[onRegister].cpuOwn), median(fig[leastOnRegister].cpuOwn));
  std::printf("  accelerated path: total PSS %.2fx, start %.2fx the path chosen\n", ratio(fast, terminal, pss),
              ratio(fast, terminal, load));
  std::printf("  GL probe in a child (%s): %.0f ms, %s\n", probed.c_str(), median(probeMs),
              host::gpuDevice() ? "part of the terminal's start here"
                                : "skipped by the terminal here: no GPU device, so no hardware GL");
  return 0;
}
