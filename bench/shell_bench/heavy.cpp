// The terminal on a register's working page at full weight (kasa-sim --heavy: 300 products with
// pictures, 60 tables, an order list updated every second, a search box), beside the least
// GTK + WebKit program on the terminal's rendering path and a Chromium app window, in one run:
//   - total PSS of all of the program's processes after the page has loaded, during and after
//     a walk of NAVS navigations between the page's three views (a waiter's hour is about 500),
//     and its growth from the first to the last tenth of the walk,
//   - requestAnimationFrame intervals while the product grid scrolls for 5 s (median, 95th
//     percentile), recorded by the page itself.
// The least program also runs with the cache models and memory-pressure settings named by
// --floor-variant, to show what each buys. Runs inside scripts/netns under Xvfb with a D-Bus
// session (the bench_shell_heavy target does that); kasa-sim listens on the loopback.
//   shell_heavy TOOL FLOOR TERMINAL [CHROMIUM|-] [NAVS] [--floor-variant "ARGS"]... [--detail]
#include <poll.h>
#include <sys/prctl.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "bench/common/procs.h"
#include "bench/shell_bench/run.h"
#include "core/http.h"

namespace {

using namespace shellbench;

// Lines of a program's output, read as they come.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or nothing when none came before the deadline or the output ended.
  std::optional<std::string> next(Clock::time_point deadline) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd f{fd_, POLLIN, 0};
      if (poll(&f, 1, int(std::min<long long>(left, 1000))) <= 0) continue;
      char c[4096];
      ssize_t n = read(fd_, c, sizeof c);
      if (n <= 0) return std::nullopt;
      buf_.append(c, size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// "mark at=loaded view=urunler left=12" → its fields.
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::istringstream in(line);
  std::string word;
  in >> word;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return f;
}

bool detail = false;  // --detail: every sample's processes, each with its PSS

double pssMiB(pid_t root) { return procs::sum(procs::snapshot(root)).pss / 1024.0; }

struct Result {
  double loaded = 0, afterWalk = 0, first10 = 0, last10 = 0, peak = 0;
  double frameMedian = -1, frameP95 = -1;
  int frames = 0;
  double walkSeconds = 0;
  bool ok = false;
};

Result measure(const Program& prog, Lines& register_, const std::string& at, const std::string& work, int navs) {
  Result res;
  std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "/data/Lumavesta'").c_str());
  // The terminal opens the saved register at its start, as at a shop.
  std::ofstream(work + "/data/Lumavesta/server.txt") << at << "\n";
  http::Request plan("http://" + at + "/bench/plan?scroll=1&navs=" + std::to_string(navs), 5);
  if (!http::fetch(plan).ok) {
    std::fprintf(stderr, "kasa-sim did not take the plan\n");
    return res;
  }
  Running r = spawn(prog, work);
  auto deadline = [] { return Clock::now() + 120s; };
  std::vector<std::pair<int, double>> samples;  // navigations done, PSS
  const int every = std::max(1, navs / 50);
  Clock::time_point walkStart{};
  bool first = true;
  for (;;) {
    auto line = register_.next(deadline());
    if (!line) {
      std::fprintf(stderr, "%s: no word from its page for 120 s\n", prog.label.c_str());
      end(prog, r);
      return res;
    }
    if (line->rfind("mark ", 0) != 0) continue;
    auto f = fields(*line);
    if (f["at"] == "frames") {
      res.frames = std::atoi(f["n"].c_str());
      res.frameMedian = std::atof(f["median"].c_str());
      res.frameP95 = std::atof(f["p95"].c_str());
      walkStart = Clock::now();
      continue;
    }
    if (f["at"] != "loaded") continue;
    const int left = std::atoi(f["left"].c_str());
    if (first) {
      first = false;
      std::this_thread::sleep_for(2500ms);  // pictures decoded and drawn; the scroll starts at 3 s
      res.loaded = pssMiB(r.pid);
      if (navs == 0) break;
      continue;
    }
    const int done = navs - left;
    const bool sample = done % every == 0 || left == 0;
    if (sample) samples.emplace_back(done, pssMiB(r.pid));
    if (detail && sample) {
      std::printf("    %s after %d:", prog.label.c_str(), done);
      for (auto& x : procs::snapshot(r.pid)) std::printf(" %s %ld", x.name.c_str(), x.pss / 1024);
      std::printf("\n");
    }
    if (left == 0) break;
  }
  res.walkSeconds = std::chrono::duration<double>(Clock::now() - walkStart).count();
  std::this_thread::sleep_for(3s);
  res.afterWalk = pssMiB(r.pid);
  int n1 = 0, n2 = 0;
  for (auto& [done, pss] : samples) {
    res.peak = std::max(res.peak, pss);
    if (done <= navs / 10) res.first10 += pss, ++n1;
    if (done >= navs - navs / 10) res.last10 += pss, ++n2;
  }
  if (n1) res.first10 /= n1;
  if (n2) res.last10 /= n2;
  end(prog, r);
  res.ok = true;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: shell_heavy TOOL FLOOR TERMINAL [CHROMIUM|-] [NAVS] [--floor-variant \"ARGS\"]...\n");
    return 2;
  }
  const std::string chromium = argc > 4 ? argv[4] : "-";
  const int navs = argc > 5 ? std::max(0, std::atoi(argv[5])) : 500;
  std::vector<std::vector<std::string>> variants;
  for (int i = 6; i < argc; ++i)
    if (std::string(argv[i]) == "--detail") {
      detail = true;
    } else if (std::string(argv[i]) == "--floor-variant" && i + 1 < argc) {
      ++i;
      std::istringstream in(argv[i]);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      variants.push_back(words);
    }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/tmp/lv-shell-heavy-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string work = tmpl;

  Program kasa{"kasa-sim",
               {argv[1], "kasa-sim", "--heavy", "--no-udp", "--bind", "127.0.0.1", "--http-port", "0"},
               {},
               false,
               false,
               {}};
  Running sim = spawn(kasa, work + "/kasa");
  Lines register_(sim.out);
  std::string at;
  for (auto line = register_.next(Clock::now() + 10s); line; line = register_.next(Clock::now() + 10s)) {
    auto pos = line->find("http=");
    if (line->rfind("ready", 0) == 0 && pos != std::string::npos) {
      at = line->substr(pos + 5, line->find(' ', pos) - pos - 5);
      break;
    }
  }
  if (at.empty()) {
    std::fprintf(stderr, "kasa-sim did not start\n");
    return 1;
  }
  const std::string url = "http://" + at + "/public/pos/login.php";

  std::vector<Program> programs{
      {"terminal (path chosen)", {argv[3]}, {}, true, true, {}},
      {"least program, terminal's path", {argv[2], "--same-path", "--url", url}, {}, true, true, {}},
  };
  for (auto& v : variants) {
    Program p{"least, same path,", {argv[2], "--same-path", "--url", url}, {}, true, true, {}};
    for (auto& w : v) p.label += " " + w, p.argv.push_back(w);
    programs.push_back(p);
  }
  const size_t terminal = 0, floor = 1;
  size_t chromiumAt = 0;
  if (chromium != "-") {
    chromiumAt = programs.size();
    programs.push_back({"Chromium --app window",
                        {chromium, "--app=" + url, "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--no-default-browser-check", "--password-store=basic", "--window-position=0,0",
                         "--window-size=1280,800", "--user-data-dir={WORK}/chromium"},
                        {},
                        false,
                        false,
                        {}});
  }

  std::printf("the heavy register page (kasa-sim --heavy at %s), %d navigations between its views\n", at.c_str(), navs);
  std::vector<Result> res(programs.size());
  for (size_t p = 0; p < programs.size(); ++p) {
    res[p] = measure(programs[p], register_, at, work + "/" + std::to_string(p), navs);
    auto& x = res[p];
    std::printf("  %-48s loaded %4.0f MiB, after the walk %4.0f MiB (%.0f s), frames %.1f / %.1f ms\n",
                programs[p].label.c_str(), x.loaded, x.afterWalk, x.walkSeconds, x.frameMedian, x.frameP95);
    std::fflush(stdout);
  }
  end(kasa, sim);
  std::system(("rm -rf '" + work + "'").c_str());

  std::printf("\ntotal PSS of all processes (MiB); the walk's first and last tenth (mean of the samples, every %d "
              "navigations); rAF intervals while the grid scrolls 5 s (ms)\n",
              std::max(1, navs / 50));
  std::printf("%-48s %7s %7s %7s %7s %7s %7s %7s %7s %6s\n", "", "loaded", "walked", "peak", "1st 10%", "last10%",
              "growth", "median", "p95", "frames");
  for (size_t p = 0; p < programs.size(); ++p) {
    auto& x = res[p];
    std::printf("%-48s %7.0f %7.0f %7.0f %7.0f %7.0f %6.2fx %7.1f %7.1f %6d%s\n", programs[p].label.c_str(), x.loaded,
                x.afterWalk, x.peak, x.first10, x.last10, x.first10 > 0 ? x.last10 / x.first10 : 0, x.frameMedian,
                x.frameP95, x.frames, x.ok ? "" : "  (failed)");
  }
  auto& t = res[terminal];
  auto& f = res[floor];
  std::printf("\nthe terminal against the baselines of this run\n");
  std::printf("  against the least program on its path: PSS loaded %.2fx, after the walk %.2fx (goal 1.0x); "
              "frame median %.2fx, p95 %.2fx (goal 1.0x)\n",
              t.loaded / f.loaded, t.afterWalk / f.afterWalk, t.frameMedian / f.frameMedian, t.frameP95 / f.frameP95);
  if (chromiumAt) {
    auto& c = res[chromiumAt];
    std::printf("  against Chromium: PSS loaded %.2fx, after the walk %.2fx (goal 0.5x)\n", t.loaded / c.loaded,
                t.afterWalk / c.afterWalk);
  }
  std::printf("  growth over the walk, last tenth against the first: %.2fx (goal 1.0x)\n", t.last10 / t.first10);
  return 0;
}
