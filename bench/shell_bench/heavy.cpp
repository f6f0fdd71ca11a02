// The terminal on a register's working page at full weight (kasa-sim --heavy: 300 products with
// pictures, 60 tables, an order list updated every second, a search box), beside the least
// GTK + WebKit program on the terminal's rendering path and a Chromium app window:
//   - total PSS of all of the program's processes after the page has loaded, during and after
//     a walk of NAVS navigations between the page's three views (a waiter's hour is about 500),
//     by process after the walk, and its growth from the first to the last tenth of the walk,
//   - requestAnimationFrame intervals while the product grid scrolls for 5 s (median, 95th
//     percentile), recorded by the page itself.
// With --runs N every program runs N times, one after another in each run, and the figures are
// the medians, each ratio also given run by run. The least program also runs with the cache
// models and memory-pressure settings named by --floor-variant, to show what each buys;
// --terminal-variant runs another build of the terminal (the same program as TERMINAL) beside
// it. Runs inside scripts/netns under Xvfb with a D-Bus session (the bench_shell_heavy target
// does that); kasa-sim listens on the loopback.
// TERMINAL "-" leaves the terminal out, --no-plain-floor the least program with WebKit's default
// settings (for a long walk of only the programs named). Every program's anonymous memory is also
// printed for each tenth of the walk.
//   shell_heavy TOOL FLOOR TERMINAL|- [CHROMIUM|-] [NAVS] [--runs N] [--floor-variant "ARGS"]...
//               [--terminal-variant PATH]... [--no-plain-floor] [--detail]
#include <sys/prctl.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "bench/common/procs.h"
#include "bench/shell_bench/run.h"
#include "core/http.h"

namespace {

using namespace shellbench;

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

// Memory of processes, in MiB: PSS; of it what is anonymous or shared memory (Pss_Anon +
// Pss_Shmem + SwapPss); and, for a whole program, "held": that part and every page of the files
// its processes map (libraries, fonts, data), each page counted once. PSS splits a library's
// pages among every process on the machine that maps them, so it falls and rises as other
// programs start and end (another WebKit program, a test run); the anonymous part is the
// program's own heap, images and buffers, and "held" is what it would take on a machine of its
// own, whatever else runs.
struct Mem {
  double pss = 0, anon = 0, held = 0;
  Mem& operator+=(const Mem& o) {
    pss += o.pss, anon += o.anon, held += o.held;
    return *this;
  }
};

Mem memOf(pid_t pid) {
  std::istringstream in(procs::readAll("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  Mem m;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const double mib = std::atof(line.c_str() + colon + 1) / 1024.0;
    if (key == "Pss") m.pss += mib;
    if (key == "Pss_Anon" || key == "Pss_Shmem" || key == "SwapPss") m.anon += mib;
  }
  return m;
}

// Adds the page frames of the file pages the process has in memory to seen (/proc/PID/pagemap,
// which gives frame numbers to root only). Shared memory files are in the anonymous part.
void filePages(pid_t pid, std::unordered_set<uint64_t>& seen) {
  const std::string at = "/proc/" + std::to_string(pid);
  int fd = ::open((at + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  std::istringstream maps(procs::readAll(at + "/maps"));
  std::vector<uint64_t> entries(4096);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream f(line);
    std::string range, perms, offset, dev, path;
    unsigned long inode = 0;
    f >> range >> perms >> offset >> dev >> inode >> path;
    if (inode == 0 || path.rfind("/memfd:", 0) == 0 || path.rfind("/dev/", 0) == 0 || path.rfind("/SYSV", 0) == 0)
      continue;
    const uint64_t start = std::stoull(range, nullptr, 16) / page;
    const uint64_t stop = std::stoull(range.substr(range.find('-') + 1), nullptr, 16) / page;
    for (uint64_t at_ = start; at_ < stop;) {
      const size_t n = size_t(std::min<uint64_t>(entries.size(), stop - at_));
      ssize_t got = ::pread(fd, entries.data(), n * 8, off_t(at_ * 8));
      if (got <= 0) break;
      for (size_t i = 0; i < size_t(got) / 8; ++i) {
        const uint64_t e = entries[i];
        const bool present = e >> 63 & 1, file = e >> 61 & 1;
        const uint64_t frame = e & ((uint64_t(1) << 55) - 1);
        if (present && file && frame) seen.insert(frame);
      }
      at_ += uint64_t(got) / 8;
    }
  }
  ::close(fd);
}

// What a program's processes hold, by part: its own process, WebKit's web (content) processes,
// its network process, and everything else it started (all of Chromium's children). "held" is
// of the whole program only.
struct Parts {
  Mem total, own, web, network, other;
};

Parts parts(pid_t root) {
  Parts p;
  std::unordered_set<uint64_t> files;
  for (pid_t pid : procs::tree(root)) {
    const Mem m = memOf(pid);
    const std::string name = procs::name(pid);
    filePages(pid, files);
    p.total += m;
    if (pid == root) p.own += m;
    else if (name.rfind("WebKitWeb", 0) == 0) p.web += m;
    else if (name.rfind("WebKitNetwork", 0) == 0) p.network += m;
    else p.other += m;
  }
  p.total.held = p.total.anon + double(files.size()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  return p;
}

// Each figure's median over the samples.
Parts medianParts(const std::vector<Parts>& v) {
  auto of = [&](Mem Parts::* part) {
    std::vector<double> pss, anon, held;
    for (auto& p : v) pss.push_back((p.*part).pss), anon.push_back((p.*part).anon), held.push_back((p.*part).held);
    return Mem{median(pss), median(anon), median(held)};
  };
  return {of(&Parts::total), of(&Parts::own), of(&Parts::web), of(&Parts::network), of(&Parts::other)};
}

constexpr int tenths = 10;

struct Result {
  Mem loaded, first10, last10, peak;
  std::array<Mem, tenths> tenth;  // each tenth of the walk, the median of its samples
  Parts afterWalk;  // medians of the samples taken 3 to 7 s after the last navigation
  double frameMedian = -1, frameP95 = -1;
  double walkSeconds = 0;
  bool ok = false;
};

// Samples after the walk, one a second: the web process's script engine collects at its own
// times, and one sample can land on either side of a collection.
constexpr int afterSamples = 5;

Result measure(Program prog, Lines& register_, const std::string& at, const std::string& work, int navs) {
  Result res;
  std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "/data/Lumavesta'").c_str());
  // The terminal opens the saved register at its start, as at a shop.
  std::ofstream(work + "/data/Lumavesta/server.txt") << at << "\n";
  // Every start with an empty disk cache of its own, as with its data: none inherits the last
  // run's.
  prog.env["XDG_CACHE_HOME"] = work + "/cache";
  http::Request plan("http://" + at + "/bench/plan?scroll=1&navs=" + std::to_string(navs), 5);
  if (!http::fetch(plan).ok) {
    std::fprintf(stderr, "kasa-sim did not take the plan\n");
    return res;
  }
  Running r = spawn(prog, work);
  auto deadline = [] { return Clock::now() + 120s; };
  std::vector<std::pair<int, Mem>> samples;  // navigations done, the program's memory
  const int every = std::max(1, navs / 100);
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
      res.loaded = parts(r.pid).total;
      if (navs == 0) break;
      continue;
    }
    const int done = navs - left;
    const bool sample = done % every == 0 || left == 0;
    if (sample) samples.emplace_back(done, parts(r.pid).total);
    if (detail && sample) {
      std::printf("    %s after %d:", prog.label.c_str(), done);
      for (auto& x : procs::snapshot(r.pid)) std::printf(" %s %ld", x.name.c_str(), x.pss / 1024);
      std::printf("\n");
    }
    if (left == 0) break;
  }
  res.walkSeconds = std::chrono::duration<double>(Clock::now() - walkStart).count();
  std::this_thread::sleep_for(3s);
  std::vector<Parts> after;
  for (int i = 0; i < afterSamples; ++i) {
    if (i) std::this_thread::sleep_for(1s);
    after.push_back(parts(r.pid));
  }
  res.afterWalk = medianParts(after);
  // The walk's first and last tenth, each the median of its samples: a tenth holds about ten,
  // and the web process's collections move any one of them by a tenth of the total.
  for (double Mem::* m : {&Mem::pss, &Mem::anon, &Mem::held}) {
    std::vector<double> head, tail;
    for (auto& [done, x] : samples) {
      res.peak.*m = std::max(res.peak.*m, x.*m);
      if (done <= navs / 10) head.push_back(x.*m);
      if (done >= navs - navs / 10) tail.push_back(x.*m);
    }
    res.first10.*m = median(head);
    res.last10.*m = median(tail);
    // Every tenth the same way, to tell a walk that levels off from one that keeps growing.
    for (int t = 0; t < tenths; ++t) {
      std::vector<double> in;
      for (auto& [done, x] : samples)
        if ((t == 0 || done > t * navs / tenths) && done <= (t + 1) * navs / tenths) in.push_back(x.*m);
      res.tenth[size_t(t)].*m = median(in);
    }
  }
  end(prog, r);
  res.ok = true;
  return res;
}

constexpr int labelWidth = 50;

// Three lines a program: PSS, with the frames and the walk's time; the anonymous part; and all
// it holds (of the whole program only).
void printRow(const std::string& label, const Result& x) {
  auto line = [&](const char* name, const char* kind, double Mem::* m, bool byProcess, bool frames) {
    std::printf("  %-*s %-4s %6.0f %6.0f", labelWidth, name, kind, x.loaded.*m, x.afterWalk.total.*m);
    if (byProcess)
      std::printf(" %5.0f %5.0f %5.0f %5.0f", x.afterWalk.own.*m, x.afterWalk.web.*m, x.afterWalk.network.*m,
                  x.afterWalk.other.*m);
    else
      std::printf(" %5s %5s %5s %5s", "", "", "", "");
    std::printf(" %6.0f %6.0f %6.2fx %5.0f", x.first10.*m, x.last10.*m,
                x.first10.*m > 0 ? x.last10.*m / x.first10.*m : 0, x.peak.*m);
    if (frames) std::printf(" %6.1f %6.1f %5.0f", x.frameMedian, x.frameP95, x.walkSeconds);
    std::printf("%s\n", x.ok ? "" : "  (failed)");
  };
  line(label.c_str(), "pss", &Mem::pss, true, true);
  line("", "anon", &Mem::anon, true, false);
  line("", "held", &Mem::held, false, false);
  std::printf("  %-*s anon by tenth of the walk:", labelWidth, "");
  for (auto& t : x.tenth) std::printf(" %.1f", t.anon);
  std::printf("\n");
}

void printHeader() {
  std::printf("  %-*s %-4s %6s %6s %5s %5s %5s %5s %6s %6s %7s %5s %6s %6s %5s\n", labelWidth, "", "MiB", "loaded",
              "walked", "own", "web", "net", "other", "1st10%", "last10", "growth", "peak", "median", "p95", "walk");
}

// Each figure of a program: its median over the runs that succeeded.
Result medianOf(const std::vector<Result>& runs) {
  Result m;
  std::vector<Result> ok;
  for (auto& r : runs)
    if (r.ok) ok.push_back(r);
  if (ok.empty()) return m;
  auto of = [&](auto get) {
    std::vector<double> xs;
    for (auto& r : ok) xs.push_back(get(r));
    return median(xs);
  };
  auto mem = [&](Mem Result::* f) {
    return Mem{of([f](const Result& r) { return (r.*f).pss; }), of([f](const Result& r) { return (r.*f).anon; }),
               of([f](const Result& r) { return (r.*f).held; })};
  };
  m.loaded = mem(&Result::loaded);
  m.first10 = mem(&Result::first10);
  m.last10 = mem(&Result::last10);
  m.peak = mem(&Result::peak);
  for (size_t t = 0; t < size_t(tenths); ++t)
    m.tenth[t] = Mem{of([t](const Result& r) { return r.tenth[t].pss; }),
                     of([t](const Result& r) { return r.tenth[t].anon; }),
                     of([t](const Result& r) { return r.tenth[t].held; })};
  std::vector<Parts> after;
  for (auto& r : ok) after.push_back(r.afterWalk);
  m.afterWalk = medianParts(after);
  m.frameMedian = of([](const Result& r) { return r.frameMedian; });
  m.frameP95 = of([](const Result& r) { return r.frameP95; });
  m.walkSeconds = of([](const Result& r) { return r.walkSeconds; });
  m.ok = true;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: shell_heavy TOOL FLOOR TERMINAL|- [CHROMIUM|-] [NAVS] [--runs N] [--floor-variant \"ARGS\"]... "
                 "[--terminal-variant PATH]... [--no-plain-floor] [--detail]\n");
    return 2;
  }
  const std::string chromium = argc > 4 ? argv[4] : "-";
  const int navs = argc > 5 ? std::max(0, std::atoi(argv[5])) : 500;
  int runs = 1;
  bool plainFloor = true;
  std::vector<std::vector<std::string>> variants;
  std::vector<std::string> terminals;
  for (int i = 6; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--detail") {
      detail = true;
    } else if (a == "--no-plain-floor") {
      plainFloor = false;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--terminal-variant" && i + 1 < argc) {
      terminals.push_back(argv[++i]);
    } else if (a == "--floor-variant" && i + 1 < argc) {
      ++i;
      std::istringstream in(argv[i]);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      variants.push_back(words);
    }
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
  };
  for (auto& t : terminals) programs.push_back({"terminal, " + t.substr(t.rfind('/') + 1), {t}, {}, true, true, {}});
  const size_t floor = programs.size();
  programs.push_back({"least program, terminal's path", {argv[2], "--same-path", "--url", url}, {}, true, true, {}});
  for (auto& v : variants) {
    Program p{"least program,", {argv[2], "--same-path", "--url", url}, {}, true, true, {}};
    for (auto& w : v) p.label += " " + (w.rfind("--", 0) == 0 ? w.substr(2) : w), p.argv.push_back(w);
    programs.push_back(p);
  }
  const size_t terminal = 0, floors = programs.size();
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
  // TERMINAL "-" and --no-plain-floor leave those out (a long walk of one program only).
  std::vector<bool> skipped(programs.size());
  skipped[terminal] = std::string(argv[3]) == "-";
  skipped[floor] = !plainFloor;

  std::printf("the heavy register page (kasa-sim --heavy at %s), %d navigations between its views, %d run%s\n",
              at.c_str(), navs, runs, runs > 1 ? "s" : "");
  std::printf("memory of all of a program's processes (MiB): PSS; its anonymous and shared-memory part (anon); "
              "that and every file page its processes map, each counted once (held): anon and held do not depend on "
              "other programs mapping the same libraries, PSS does; 2.5 s after the load; after the "
              "walk (median of %d samples a second apart from 3 s after it), also by process (its own, WebKit's "
              "web and network processes, other); the walk's first and last tenth (median of the samples, every %d "
              "navigations) and the growth between them; the peak sample; requestAnimationFrame intervals while "
              "the grid scrolls 5 s (ms); the walk's time (s)\n",
              afterSamples, std::max(1, navs / 100));
  // Run by run every program once, each run starting one program later, so that a drift of the
  // machine's load over the hour touches every program alike.
  std::vector<std::vector<Result>> res(programs.size(), std::vector<Result>(size_t(runs)));
  for (int run = 0; run < runs; ++run) {
    std::printf("\nrun %d of %d\n", run + 1, runs);
    printHeader();
    std::fflush(stdout);
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t p = (k + size_t(run)) % programs.size();
      auto& x = res[p][size_t(run)];
      if (skipped[p]) continue;
      x = measure(programs[p], register_, at, work + "/" + std::to_string(p), navs);
      printRow(programs[p].label, x);
      std::fflush(stdout);
    }
  }
  end(kasa, sim);
  std::system(("rm -rf '" + work + "'").c_str());

  std::vector<Result> med;
  for (auto& r : res) med.push_back(medianOf(r));
  std::printf("\nmedians of %d run%s\n", runs, runs > 1 ? "s" : "");
  printHeader();
  for (size_t p = 0; p < programs.size(); ++p)
    if (!skipped[p]) printRow(programs[p].label, med[p]);

  // A figure of the terminal beside a baseline's: the medians and their ratio, then each run's
  // own ratio (both programs in the same run).
  auto ratio = [&](const char* what, const char* unit, size_t base, auto get) {
    const double t = get(med[terminal]), b = get(med[base]);
    std::printf("    %-26s %6.1f against %6.1f %-3s %5.2fx", what, t, b, unit, b > 0 ? t / b : 0);
    if (runs > 1) {
      std::printf("  (runs:");
      for (int run = 0; run < runs; ++run) {
        auto& tr = res[terminal][size_t(run)];
        auto& br = res[base][size_t(run)];
        if (tr.ok && br.ok && get(br) > 0) std::printf(" %.2f", get(tr) / get(br));
      }
      std::printf(")");
    }
    std::printf("\n");
  };
  auto memory = [&](size_t b) {
    ratio("PSS loaded", "MiB", b, [](const Result& r) { return r.loaded.pss; });
    ratio("PSS after the walk", "MiB", b, [](const Result& r) { return r.afterWalk.total.pss; });
    ratio("  its own process", "MiB", b, [](const Result& r) { return r.afterWalk.own.pss; });
    ratio("  web process", "MiB", b, [](const Result& r) { return r.afterWalk.web.pss; });
    ratio("  network process", "MiB", b, [](const Result& r) { return r.afterWalk.network.pss; });
    ratio("anon after the walk", "MiB", b, [](const Result& r) { return r.afterWalk.total.anon; });
    ratio("  its own process", "MiB", b, [](const Result& r) { return r.afterWalk.own.anon; });
    ratio("  web process", "MiB", b, [](const Result& r) { return r.afterWalk.web.anon; });
    ratio("  network process", "MiB", b, [](const Result& r) { return r.afterWalk.network.anon; });
    ratio("held after the walk", "MiB", b, [](const Result& r) { return r.afterWalk.total.held; });
  };
  if (!skipped[terminal])
    std::printf("\nthe terminal against the baselines of the same runs (medians and their ratio; each run's own ratio)\n");
  for (size_t b = 1; b < floors; ++b) {
    if (skipped[terminal] || skipped[b]) continue;
    std::printf("  against %s%s\n", programs[b].label.c_str(), b >= floor ? " (goal: 1.0x at most)" : "");
    memory(b);
    ratio("frame interval, median", "ms", b, [](const Result& r) { return r.frameMedian; });
    ratio("frame interval, p95", "ms", b, [](const Result& r) { return r.frameP95; });
  }
  if (chromiumAt && !skipped[terminal]) {
    std::printf("  against %s (goal: 0.5x at most)\n", programs[chromiumAt].label.c_str());
    ratio("PSS loaded", "MiB", chromiumAt, [](const Result& r) { return r.loaded.pss; });
    ratio("PSS after the walk", "MiB", chromiumAt, [](const Result& r) { return r.afterWalk.total.pss; });
    ratio("anon after the walk", "MiB", chromiumAt, [](const Result& r) { return r.afterWalk.total.anon; });
    ratio("held after the walk", "MiB", chromiumAt, [](const Result& r) { return r.afterWalk.total.held; });
  }
  std::printf("  growth over the walk, the last tenth against the first (goal: 1.0x): PSS; anon; held\n");
  for (size_t p = 0; p < programs.size(); ++p) {
    if (skipped[p]) continue;
    auto growth = [](const Result& r, double Mem::* m) { return r.first10.*m > 0 ? r.last10.*m / r.first10.*m : 0; };
    std::printf("    %-*s %5.2fx; %5.2fx; %5.2fx", labelWidth, programs[p].label.c_str(), growth(med[p], &Mem::pss),
                growth(med[p], &Mem::anon), growth(med[p], &Mem::held));
    if (runs > 1) {
      std::printf("  (runs:");
      const char* sep = " ";
      for (auto& r : res[p])
        if (r.ok)
          std::printf("%s%.2f; %.2f; %.2f", std::exchange(sep, ", "), growth(r, &Mem::pss), growth(r, &Mem::anon),
                      growth(r, &Mem::held));
      std::printf(")");
    }
    std::printf("\n");
  }
  return 0;
}
