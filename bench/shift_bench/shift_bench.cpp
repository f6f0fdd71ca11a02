// A working day in ten minutes: the real terminal (the end-to-end driver build, the terminal as
// the program composes it, without the self-updater) under Xvfb inside the private test
// network, against a stand-in register with several pages (pictures, a script, a form):
// 2,000 page loads, 200 returns to the setup page from the menu, each with its search, 20
// ended content processes, 200 alerts and confirms, and 50 failed loads. Total PSS, open
// descriptors and threads of every process of the terminal are printed at 10 % of the day and
// at its end, and the growth between the two; the 10 % point is the baseline. Those two points
// come 50 loads after an ended content process, whose replacement is young there; so the same
// is measured at the last load before an ending, with the content process at its oldest (99
// loads, 49 before the first ending), at the first such point past 10 % and the last of the day.
// The terminal, its control channel and the register simulator are the end-to-end tests' own.
//   shift_bench [SCALE]     (SCALE 0.1 plays a tenth of the day)
// The bench_shift target runs it inside scripts/netns, under Xvfb with a D-Bus session.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/procs.h"
#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until the view has finished loading an address that contains part.
void settle(e2e::Terminal& t, const std::string& part, std::chrono::seconds limit = 60s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    auto s = t.call("state");
    if (s["loading"] == false && s["url"].get<std::string>().find(part) != std::string::npos) return;
  }
  throw std::runtime_error("never settled on " + part + ": " + t.call("state").dump());
}

void dialog(e2e::Terminal& t, int response) {
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (!t.call("dialogs").empty()) {
      t.call("respond " + std::to_string(response));
      return;
    }
  throw std::runtime_error("no dialog came");
}

// The stand-in register's pages: five kinds, each with pictures, a script and a form.
void serve(httplib::Server& s) {
  s.Get(R"(/page/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::atoi(req.matches[1].str().c_str());
    std::string html = "<!doctype html><html><head><meta charset='utf-8'><title>Sayfa " + std::to_string(n) +
                       "</title><style>body{font:15px sans-serif;background:linear-gradient(#123,#246);color:#fff}"
                       ".card{border-radius:12px;padding:12px;margin:8px;background:#fff2}</style>"
                       "<script src='/app.js?v=" + std::to_string(n % 5) + "'></script></head><body>"
                       "<h1>Masa " + std::to_string(n) + "</h1>";
    for (int i = 0; i < 6; ++i)
      html += "<img width=96 height=96 src='/img/" + std::to_string((n + i) % 40) + ".svg'>";
    html += "<form method=post action='/order'><input name=masa value='" + std::to_string(n) +
            "'><select name=urun><option>Çay<option>Kahve<option>Su</select><textarea name=not></textarea>"
            "<button>Sipariş</button></form><div id=list></div></body></html>";
    res.set_content(html, "text/html; charset=utf-8");
  });
  s.Get(R"(/img/(\d+)\.svg)", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::atoi(req.matches[1].str().c_str());
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='96' height='96'><defs><radialGradient id='g'>"
                      "<stop offset='0' stop-color='#fc0'/><stop offset='1' stop-color='#" +
                      std::to_string(100 + n * 20 % 899) + "'/></radialGradient></defs>"
                      "<rect rx='16' width='96' height='96' fill='url(#g)'/></svg>";
    res.set_content(svg, "image/svg+xml");
  });
  s.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "addEventListener('DOMContentLoaded', () => {"
        "  const list = document.getElementById('list'), items = [];"
        "  for (let i = 0; i < 300; i++) items.push({id: i, name: 'Ürün ' + i, price: (i * 7.5).toFixed(2)});"
        "  for (const it of items.slice(0, 60)) {"
        "    const d = document.createElement('div'); d.className = 'card';"
        "    d.textContent = it.name + ' ' + it.price + ' ₺'; list.appendChild(d); }"
        "  window.order = JSON.stringify(items); });",
        "text/javascript");
  });
  s.Post("/order", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
}

struct Point {
  std::vector<procs::Proc> ps;
  procs::Totals t;
};

Point measure(e2e::Terminal& t, const std::string& base) {
  // The same quiet state at every point: the first page, shown for a few seconds.
  t.js("location.href = '" + base + "/page/0'");
  settle(t, "/page/0");
  std::this_thread::sleep_for(4s);
  Point p;
  p.ps = procs::snapshot(t.pid());
  p.t = procs::sum(p.ps);
  return p;
}

void print(const char* title, const Point& p) {
  std::printf("%s\n", title);
  for (auto& x : p.ps)
    std::printf("  %-22s pid %-7d PSS %7.1f MiB  fds %4ld  threads %3ld\n", x.name.c_str(), x.pid, x.pss / 1024.0,
                x.fds, x.threads);
  std::printf("  %-22s %d processes, PSS %7.1f MiB  fds %4ld  threads %3ld\n", "all", p.t.procs, p.t.pss / 1024.0,
              p.t.fds, p.t.threads);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
  if (!std::getenv("LV_NS_A")) {
    std::fprintf(stderr, "shift_bench runs inside scripts/netns\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  lvtest::Server server;
  serve(server.routes());
  server.start();
  lvtest::Refused refused;
  const std::string base = "http://" + server.at();
  const std::string data = e2e::freshDir("shift") + "/data";

  const int loads = std::max(10, int(2000 * scale));
  std::printf("a day of %d page loads (scale %.2f)\n", loads, scale);
  int done = 0, setups = 0, crashes = 0, dialogs = 0, failures = 0;
  auto t0 = Clock::now();
  int status = 0;
  try {
    e2e::Sim sim(e2e::net("LV_NS_A"), {"--name", "Kasa 1"});
    e2e::Terminal t(data);
    settle(t, "");  // the setup page of a first start
    Point early, oldFirst, oldLast;
    bool oldSeen = false;
    for (int i = 1; i <= loads; ++i) {
      t.js("location.href = '" + base + "/page/" + std::to_string(i) + "'");
      settle(t, "/page/" + std::to_string(i));
      ++done;
      if (i % 10 == 0) {  // an alert or a confirm on the register's page
        t.js(std::string("setTimeout(() => ") + (i % 20 ? "alert('Hesap kapandı')" : "confirm('Silinsin mi?')") +
             ", 0); true");
        dialog(t, i % 40 == 0 ? 1 : 0);
        ++dialogs;
      }
      if (i % 10 == 5) {  // back to the setup page from the menu; its search runs
        t.call("action setup");
        settle(t, "about:blank");
        std::this_thread::sleep_for(1800ms);
        ++setups;
      }
      if (i % 40 == 20) {  // a register that does not answer
        t.js("location.href = 'http://127.0.0.1:" + std::to_string(refused.port()) + "/page'");
        settle(t, "about:blank");
        ++failures;
      }
      if (i % 100 == 50) {  // the content process ends; the terminal brings the page back
        t.call("crash");
        std::this_thread::sleep_for(500ms);
        settle(t, "");
        ++crashes;
      }
      if (i == loads / 10) {
        early = measure(t, base);
        print("at 10 % of the day", early);
      }
      if (i % 100 == 49 && i >= loads / 10) {  // the content process at its oldest
        (oldSeen ? oldLast : oldFirst) = measure(t, base);
        if (!oldSeen) print("at the first load before an ending past 10 % of the day", oldFirst);
        oldSeen = true;
      }
      if (i % 100 == 0) {
        std::printf("  %d loads, %.0f s\n", i, std::chrono::duration<double>(Clock::now() - t0).count());
        std::fflush(stdout);
      }
    }
    Point late = measure(t, base);
    print("at the end of the day", late);
    std::printf("\n%d loads, %d returns to the setup page, %d ended content processes, %d dialogs, %d failed loads, "
                "%.0f s\n",
                done, setups, crashes, dialogs, failures, std::chrono::duration<double>(Clock::now() - t0).count());
    std::printf("growth from 10 %% to the end (goal: memory at most 1.05x, descriptors and threads 1.00x)\n");
    std::printf("  total PSS  %7.1f -> %7.1f MiB  %.3fx\n", early.t.pss / 1024.0, late.t.pss / 1024.0,
                double(late.t.pss) / double(early.t.pss));
    std::printf("  fds        %7ld -> %7ld      %.3fx\n", early.t.fds, late.t.fds, double(late.t.fds) / double(early.t.fds));
    std::printf("  threads    %7ld -> %7ld      %.3fx\n", early.t.threads, late.t.threads,
                double(late.t.threads) / double(early.t.threads));
    std::printf("  processes  %7d -> %7d\n", early.t.procs, late.t.procs);
    if (oldLast.t.procs) {
      print("at the last load before an ending", oldLast);
      std::printf("growth with the content process at its oldest, from the first such point to the last\n");
      std::printf("  total PSS  %7.1f -> %7.1f MiB  %.3fx\n", oldFirst.t.pss / 1024.0, oldLast.t.pss / 1024.0,
                  double(oldLast.t.pss) / double(oldFirst.t.pss));
      std::printf("  fds        %7ld -> %7ld      %.3fx\n", oldFirst.t.fds, oldLast.t.fds,
                  double(oldLast.t.fds) / double(oldFirst.t.fds));
      std::printf("  threads    %7ld -> %7ld      %.3fx\n", oldFirst.t.threads, oldLast.t.threads,
                  double(oldLast.t.threads) / double(oldFirst.t.threads));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shift_bench: stopped after %d loads: %s\n", done, e.what());
    status = 1;
  }
  return status;
}
