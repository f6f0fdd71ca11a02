// What the server check costs, each figure against a baseline of the same kind on a server on
// 127.0.0.1: in process, T::check as the terminal runs it (worker thread, callback on the main
// context) against one plain http::fetch of the same URL; as a process, lumavesta-tool check
// (start-up included) against the curl command of the same URL. Then the package download
// against curl. Prints the figures.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/http.h"
#include "tests/support/servers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Method {
  Method(const char* n, std::function<bool()> f) : name(n), once(std::move(f)) {}
  const char* name;
  std::function<bool()> once;  // false when the round did not pass
  std::vector<double> ms;
  int failed = 0;
};

bool checkInProcess(const std::string& address, const std::string& caFile) {
  bool called = false;
  bool passed = false;
  T::check(
      address,
      [&](std::optional<std::string> text) {
        called = true;
        passed = !text;
      },
      caFile);
  while (!called) g_main_context_iteration(nullptr, TRUE);
  return passed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void table(const char* title, std::vector<Method>& methods, int rounds) {
  for (int i = 0; i < 10; ++i)  // warm-up: page cache, TLS session set-up paths, lazy init
    for (auto& m : methods) m.once();
  for (int i = 0; i < rounds; ++i)
    for (auto& m : methods) {  // interleaved, so a slow spell of the machine hits every method
      auto t0 = Clock::now();
      if (!m.once()) ++m.failed;
      m.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  const double base = median(methods[0].ms);
  std::printf("\n%s (%d rounds each)\n", title, rounds);
  std::printf("  %-40s %9s %9s %9s %7s\n", "method", "median", "mean", "p90", "ratio");
  for (auto& m : methods) {
    std::vector<double> s = m.ms;
    std::sort(s.begin(), s.end());
    const double mean = std::accumulate(s.begin(), s.end(), 0.0) / static_cast<double>(s.size());
    std::printf("  %-40s %7.2fms %7.2fms %7.2fms %6.2fx%s\n", m.name, median(s), mean, s[s.size() * 9 / 10],
                median(s) / base, m.failed ? "  (some rounds failed!)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  lvtest::Pki pki;
  lvtest::Server kasa, cloud(pki.certFile, pki.keyFile);
  const auto page = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>login</body></html>", "text/html");
  };
  kasa.routes().Get("/public/pos/login.php", page);
  cloud.routes().Get("/public/garson/login.php", page);
  // The updater fetches its package through the same client: the body is kept in memory.
  std::string package(48 << 20, 'z');
  for (size_t i = 0; i < package.size(); i += 4096) package[i] = static_cast<char>(i >> 12);
  cloud.routes().Get("/pkg.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/zip");
  });
  kasa.start();
  cloud.start();
  const std::string tool = lvtest::toolPath();

  std::printf("check_bench: each table's first row is its baseline; ratio = median / baseline median\n");

  const std::string lan = kasa.at();
  const std::string lanUrl = "http://" + lan + "/public/pos/login.php";
  std::vector<Method> lanInProcess = {
      {"http::fetch in process (baseline)", [&] { return http::fetch({lanUrl, 8, false, ""}).status == 200; }},
      {"T::check in process (+ main context)", [&] { return checkInProcess(lan, ""); }},
  };
  table(("register over http, in process, " + lanUrl).c_str(), lanInProcess, rounds);
  std::vector<Method> lanProcess = {
      {"curl command (baseline)",
       [&] { return lvtest::run({"curl", "-s", "-o", "/dev/null", "-L", "--max-time", "8", lanUrl}).exit == 0; }},
      {"lumavesta-tool check (process)", [&] { return lvtest::run({tool, "check", "--json", lan}).exit == 0; }},
  };
  table(("register over http, as a process, " + lanUrl).c_str(), lanProcess, rounds);

  const std::string name = cloud.at("localhost");
  const std::string cloudUrl = "https://" + name + "/public/garson/login.php";
  const std::string dotted = cloud.at("firma.localhost");  // the tool normalises: it needs a dot
  const std::string dottedUrl = "https://" + dotted + "/public/garson/login.php";
  std::vector<Method> cloudInProcess = {
      {"http::fetch in process (baseline)", [&] { return http::fetch({cloudUrl, 8, false, pki.caFile}).status == 200; }},
      {"T::check in process (+ main context)", [&] { return checkInProcess(name, pki.caFile); }},
  };
  table(("cloud over https, in process, " + cloudUrl).c_str(), cloudInProcess, rounds);
  std::vector<Method> cloudProcess = {
      {"curl command (baseline)",
       [&] {
         return lvtest::run({"curl", "-s", "-o", "/dev/null", "-L", "--max-time", "8", "--cacert", pki.caFile,
                             dottedUrl})
                    .exit == 0;
       }},
      {"lumavesta-tool check (process)",
       [&] { return lvtest::run({tool, "check", "--json", "--ca", pki.caFile, dotted}).exit == 0; }},
  };
  table(("cloud over https, as a process, " + dottedUrl).c_str(), cloudProcess, rounds);

  // The updater fetches its package through the same client: the body is kept in memory.
  const std::string pkgUrl = "https://" + name + "/pkg.zip";
  std::vector<Method> download = {
      {"curl command to /dev/null (baseline)",
       [&] {
         return lvtest::run({"curl", "-s", "-o", "/dev/null", "--max-time", "600", "--cacert", pki.caFile, pkgUrl})
                    .exit == 0;
       }},
      {"http::fetch, body kept (fresh)",
       [&] { return http::fetch({pkgUrl, 600, true, pki.caFile}).body.size() == package.size(); }},
  };
  table(("48 MiB package over https, " + pkgUrl).c_str(), download, std::max(3, rounds / 40));
  return 0;
}
