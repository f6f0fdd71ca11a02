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
//   shell_bench FLOOR TERMINAL [CHROMIUM|-] [RUNS]
#include <fcntl.h>
#include <poll.h>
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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/procs.h"
#include "core/files.h"
#include "shell/host/render.h"
#include "shell/term.h"
#include "tests/support/servers.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Program {
  std::string label;
  std::vector<std::string> argv;            // {WORK} is replaced by a fresh folder per start
  std::map<std::string, std::string> env;   // added to (or replacing in) this environment
  bool tellsLoaded = true;                  // prints "loaded"; otherwise the page calls back
  bool endsOnInput = true;                  // quits when its input closes; otherwise TERM
};

struct Running {
  pid_t pid = -1;
  int in = -1, out = -1;
};

std::string replaced(std::string s, const std::string& work) {
  for (auto at = s.find("{WORK}"); at != std::string::npos; at = s.find("{WORK}"))
    s.replace(at, 6, work);
  return s;
}

Running spawn(const Program& prog, const std::string& work) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::map<std::string, std::string> vars = prog.env;
  vars["XDG_DATA_HOME"] = work + "/data";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (!vars.count(s.substr(0, s.find('=')))) env.push_back(s);
  }
  for (auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<std::string> args;
  for (auto& a : prog.argv) args.push_back(replaced(a, work));
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Running r;
  if (posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  r.in = in[1];
  r.out = out[0];
  return r;
}

bool waitPrinted(const Running& r, std::chrono::seconds limit) {
  std::string buf;
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd f{r.out, POLLIN, 0};
    if (poll(&f, 1, 100) <= 0) continue;
    char c[256];
    ssize_t n = read(r.out, c, sizeof c);
    if (n <= 0) return false;
    buf.append(c, size_t(n));
    if (buf.find("loaded\n") != std::string::npos) return true;
  }
  return false;
}

// Ends the program and whatever of it is left: this process is the subreaper of all of them.
void end(const Program& prog, Running& r) {
  auto all = procs::tree(r.pid);
  close(r.in);
  if (!prog.endsOnInput) kill(r.pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(r.pid, nullptr, WNOHANG) != r.pid; ++i) std::this_thread::sleep_for(50ms);
  for (pid_t p : all) kill(p, SIGKILL);
  std::this_thread::sleep_for(200ms);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  close(r.out);
}

struct Sample {
  double loadMs = 0;
  procs::Totals total;
  long ownRss = 0, ownPeak = 0;
  double cpuOwn = -1, cpuAll = -1;
};

std::atomic<long long> calledBackAt{0};  // steady-clock ticks of the page's "loaded" call

Sample measure(const Program& prog, const std::string& work, bool withCpu) {
  std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "'").c_str());  // a first start every time
  calledBackAt = 0;
  auto t0 = Clock::now();
  Running r = spawn(prog, work);
  bool loaded = false;
  if (prog.tellsLoaded) {
    loaded = waitPrinted(r, 120s);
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
  std::this_thread::sleep_for(5s);  // the register search and the first paint are over
  if (withCpu) {
    const int seconds = 30;
    auto a = procs::snapshot(r.pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto b = procs::snapshot(r.pid);
    std::map<pid_t, long long> before;
    for (auto& p : a) before[p.pid] = p.ticks;
    long long own = 0, all = 0;
    for (auto& p : b) {
      long long d = p.ticks - before[p.pid];
      all += d;
      if (p.pid == r.pid) own = d;
    }
    double tick = double(sysconf(_SC_CLK_TCK)) * seconds / 100.0;
    s.cpuOwn = double(own) / tick;
    s.cpuAll = double(all) / tick;
  }
  s.total = procs::sum(procs::snapshot(r.pid));
  s.ownRss = procs::rssKb(r.pid);
  s.ownPeak = procs::peakKb(r.pid);
  end(prog, r);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_bench FLOOR TERMINAL [CHROMIUM|-] [RUNS]\n");
    return 2;
  }
  const std::string chromium = argc > 3 ? argv[3] : "-";
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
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
  server.routes().Get("/loaded", [](const httplib::Request&, httplib::Response& res) {
    if (!calledBackAt) calledBackAt = Clock::now().time_since_epoch().count();
    res.set_content("", "text/plain");
  });
  server.start();

  // The accelerated path as a user asks for it: the terminal keeps the user's variables.
  const std::map<std::string, std::string> accelerated{{"GSK_RENDERER", "gl"}, {"WEBKIT_FORCE_COMPOSITING_MODE", "1"}};
  std::vector<Program> programs{
      {"least GTK + WebKit program", {argv[1]}, {}, true, true},
      {"terminal, path chosen (software)", {argv[2]}, {}, true, true},
      {"terminal, accelerated path", {argv[2]}, accelerated, true, true},
      {"least program, terminal's path", {argv[1], "--same-path"}, {}, true, true},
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
                        false});
  else
    std::printf("(no Chromium given: its column is left out)\n");

  // One unmeasured start of each warms the file cache for all alike.
  for (size_t p = 0; p < programs.size(); ++p) measure(programs[p], work + "/" + std::to_string(p), false);

  struct Figures {
    std::vector<double> load, pss, rss, peak, procs;
    double cpuOwn = -1, cpuAll = -1;
  };
  std::vector<Figures> fig(programs.size());
  for (int i = 0; i < runs; ++i) {
    std::printf("run %d:", i + 1);
    for (size_t p = 0; p < programs.size(); ++p) {
      bool cpu = i == 0;
      Sample s = measure(programs[p], work + "/" + std::to_string(p), cpu);
      auto& f = fig[p];
      if (cpu) f.cpuOwn = s.cpuOwn, f.cpuAll = s.cpuAll;
      f.load.push_back(s.loadMs);
      f.pss.push_back(s.total.pss / 1024.0);
      f.rss.push_back(s.ownRss / 1024.0);
      f.peak.push_back(s.ownPeak / 1024.0);
      f.procs.push_back(s.total.procs);
      std::printf(" | %s %.0f ms %.0f MiB", programs[p].label.c_str(), s.loadMs, s.total.pss / 1024.0);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  std::system(("rm -rf '" + work + "'").c_str());

  std::printf("\nmedians of %d runs; CPU from the first run, 30 s at rest (one core = 100 %%)\n", runs);
  std::printf("%-34s %9s %10s %6s %9s %9s %9s %9s\n", "", "start ms", "total PSS", "procs", "own RSS", "own peak",
              "CPU own", "CPU all");
  for (size_t p = 0; p < programs.size(); ++p) {
    auto& f = fig[p];
    std::printf("%-34s %9.0f %6.0f MiB %6.0f %5.0f MiB %5.0f MiB %7.2f %% %7.2f %%\n", programs[p].label.c_str(),
                median(f.load), median(f.pss), median(f.procs), median(f.rss), median(f.peak), f.cpuOwn, f.cpuAll);
  }
  auto ratio = [&](size_t a, size_t b, auto pick) { return pick(fig[a]) / pick(fig[b]); };
  auto load = [](const Figures& f) { return median(f.load); };
  auto pss = [](const Figures& f) { return median(f.pss); };
  auto cpu = [](const Figures& f) { return f.cpuAll; };
  const bool withChromium = programs.size() > chromiumAt;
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
  std::printf("  accelerated path: total PSS %.2fx, start %.2fx the path chosen\n", ratio(fast, terminal, pss),
              ratio(fast, terminal, load));
  std::printf("  GL probe in a child (%s): %.0f ms, %s\n", probed.c_str(), median(probeMs),
              host::gpuDevice() ? "part of the terminal's start here"
                                : "skipped by the terminal here: no GPU device, so no hardware GL");
  return 0;
}
