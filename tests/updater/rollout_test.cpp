// Staged releases: the bucket rule over a fleet of ids, the share in force on a ramp, the manifest's
// rollout field, the terminal's id in a real data folder, and access-log lines as web servers write
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "updater/manifest.h"
#include "updater/rollback.h"
#include "updater/rollout.h"
#include "updater/verify.h"

namespace {

namespace fs = std::filesystem;
using Updater::Rollout;

// A thousand fixed terminal ids, spread as random ones are.
std::vector<std::string> fleet(int n = 1000) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    const auto d = Updater::sha256("terminal " + std::to_string(i));
    std::string id;
    for (int k = 0; k < 16; ++k) {
      static constexpr char h[] = "0123456789abcdef";
      id += h[d[k] >> 4];
      id += h[d[k] & 15];
    }
    ids.push_back(id);
  }
  return ids;
}

TEST(Rollout, ShareOfAThousandTerminals) {
  const auto ids = fleet();
  struct Row {
    int share;
    int low, high;  // terminals of the thousand that take the version
  };
  for (const Row& row : std::vector<Row>{{0, 0, 0}, {1, 2, 25}, {5, 30, 75}, {50, 450, 550}, {100, 1000, 1000}}) {
    int in = 0;
    for (const auto& id : ids) in += Updater::takes({row.share, 0, 0}, id, "2.1.0", 1'800'000'000);
    EXPECT_GE(in, row.low) << "share " << row.share;
    EXPECT_LE(in, row.high) << "share " << row.share;
  }
}

TEST(Rollout, BucketsAreStableGrowOnlyAndDifferPerVersion) {
  const auto ids = fleet();
  std::set<std::string> first, second;
  for (const auto& id : ids) {
    const int b = Updater::bucket(id, "2.1.0");
    ASSERT_GE(b, 0);
    ASSERT_LT(b, 100);
    EXPECT_EQ(b, Updater::bucket(id, "2.1.0"));
    // A terminal once in the share stays in as the share grows.
    for (int s = 0; s < 100; ++s) {
      if (Updater::takes({s, 0, 0}, id, "2.1.0", 0)) {
        EXPECT_TRUE(Updater::takes({s + 1, 0, 0}, id, "2.1.0", 0));
      }
    }
    if (b < 5) first.insert(id);
    if (Updater::bucket(id, "2.2.0") < 5) second.insert(id);
  }
  // The first 5 % of one version and of the next are nearly different terminals (by chance 5 % of
  // 5 % would share both).
  int both = 0;
  for (const auto& id : first) both += second.count(id);
  EXPECT_LT(both, 10) << first.size() << " and " << second.size();
}

TEST(Rollout, ShareInForce) {
  constexpr std::int64_t t0 = 1'800'000'000, day = 86400;
  struct Row {
    Rollout r;
    std::int64_t now;
    int share;
  };
  const std::vector<Row> rows = {
      {{5, 0, 0}, t0, 5},                 // no ramp
      {{100, 0, 0}, t0, 100},             //
      {{0, 0, 0}, t0, 0},                 // halted
      {{5, t0, 7}, t0 - day, 5},          // before the ramp
      {{5, t0, 7}, t0, 5},                // its start
      {{5, t0, 7}, t0 + 7 * day / 2, 52}, // half way: 5 + 95 / 2
      {{5, t0, 7}, t0 + 7 * day, 100},    // its end
      {{5, t0, 7}, t0 + 30 * day, 100},   // long after
      {{0, t0, 7}, t0 + 30 * day, 0},     // a halt stops a ramp too
      {{20, t0, 1}, t0 + day / 4, 40},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Updater::shareAt(row.r, row.now), row.share)
        << row.r.share << "% from " << row.r.start << " over " << row.r.days << " days at " << row.now;
}

TEST(Rollout, ManifestField) {
  struct Row {
    const char* json;
    std::optional<Rollout> r;
  };
  const std::vector<Row> rows = {
      {R"({"share":5})", Rollout{5, 0, 0}},
      {R"({"share":5.0})", Rollout{5, 0, 0}},
      {R"({"share":0})", Rollout{0, 0, 0}},
      {R"({"share":100,"extra":1})", Rollout{100, 0, 0}},
      {R"({"share":5,"start":1800000000,"days":7})", Rollout{5, 1800000000, 7}},
      {R"({"share":101})", std::nullopt},
      {R"({"share":-1})", std::nullopt},
      {R"({"share":2.5})", std::nullopt},
      {R"({"share":"5"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(5)", std::nullopt},
      {R"({"share":5,"days":7})", std::nullopt},
      {R"({"share":5,"start":1800000000})", std::nullopt},
      {R"({"share":5,"start":1800000000,"days":0})", std::nullopt},
      {R"({"share":5,"start":-1,"days":7})", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(Updater::readRollout(row.json), row.r) << row.json;

  // In a manifest: absent offers to all; unreadable holds the version back.
  const std::string plat = std::string(R"("platforms":{")") + Updater::platformKey +
                           R"(":{"url":"https://u.example/p.zip","signature":"c2ln"}})";
  struct Whole {
    std::string body;
    std::optional<Rollout> r;
  };
  for (const Whole& w : std::vector<Whole>{
           {R"({"version":"2.1.0",)" + plat + "}", std::nullopt},
           {R"({"version":"2.1.0","rollout":{"share":5},)" + plat + "}", Rollout{5, 0, 0}},
           {R"({"version":"2.1.0","rollout":"half",)" + plat + "}", Rollout{0, 0, 0}},
           {R"({"version":"2.1.0","rollout":{"share":500},)" + plat + "}", Rollout{0, 0, 0}},
       }) {
    auto m = Updater::readManifest(w.body);
    ASSERT_TRUE(m) << w.body;
    EXPECT_TRUE(m->package) << w.body;
    EXPECT_EQ(m->rollout, w.r) << w.body;
  }
}

TEST(Rollout, TerminalIdIsMadeOnceAndPrivate) {
  // The data folder of this test program is a sandbox of its own.
  const std::string home = T::dir();
  fs::remove(home + "/" + Updater::idFile);
  const std::string id = Updater::terminalId();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(Updater::terminalId(), id);
  struct stat st {};
  ASSERT_EQ(::stat((home + "/" + Updater::idFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A damaged file is replaced by a new id, which then stays.
  std::ofstream(home + "/" + Updater::idFile) << "not an id\n";
  const std::string again = Updater::terminalId();
  EXPECT_EQ(again.size(), 32u);
  EXPECT_NE(again, id);
  EXPECT_EQ(Updater::terminalId(), again);
  fs::remove(home + "/" + Updater::idFile);
}

TEST(Rollout, ReportAddress) {
  EXPECT_EQ(Updater::reportUrl("https://u.example", "2.1.0"),
            std::string("https://u.example/orbeno-terminal/rapor/geri-alindi?v=2.1.0&p=") + Updater::platformKey);
  EXPECT_EQ(Updater::reportUrl("https://u.example", "2.1 &x"),
            std::string("https://u.example/orbeno-terminal/rapor/geri-alindi?v=2.1%20%26x&p=") + Updater::platformKey);
}

TEST(AccessLog, LinesAsServersWriteThem) {
  using Hit = Updater::Hit;
  constexpr std::int64_t t0 = 1797488416;  // 17/Dec/2026:06:20:16 +0000
  struct Row {
    const char* line;
    Hit::Kind kind;
    const char* version;
    const char* client;  // of a counted kind
    std::optional<std::int64_t> time;
    std::int64_t bytes;
  };
  const std::vector<Row> rows = {
      // nginx combined
      {R"(10.0.0.7 - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json?t=1797402016 HTTP/1.1" 200 412 "-" "curl/7.88.1")",
       Hit::check, "", "10.0.0.7", t0, 412},
      {R"(10.0.0.7 - - [17/Dec/2026:06:20:17 +0000] "GET /orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip HTTP/1.1" 200 81234 "-" "curl/7.88.1")",
       Hit::download, "2.1.0", "10.0.0.7", t0 + 1, 81234},
      {R"(10.0.0.7 - - [17/Dec/2026:06:22:01 +0000] "GET /orbeno-terminal/rapor/geri-alindi?v=2.1.0&p=linux-x86_64 HTTP/1.1" 404 153 "-" "curl/7.88.1")",
       Hit::rollback, "2.1.0", "10.0.0.7", t0 + 105, 153},
      // common, below a prefix, another architecture, another zone
      {R"(2001:db8::1 - - [17/Dec/2026:09:20:16 +0300] "GET /cdn/orbeno-terminal/Lumavesta-2.1.0-linux-aarch64.zip HTTP/2.0" 200 81234)",
       Hit::download, "2.1.0", "2001:db8::1", t0, 81234},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/rapor/geri-alindi?p=linux-x86_64&v=3.0.1 HTTP/1.1" 404 0)",
       Hit::rollback, "3.0.1", "h", t0, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json?t=1 HTTP/1.1" 304 -)", Hit::check, "", "h",
       t0, 0},
      // a time that is not one leaves the line without a time
      {R"(h - - [31/Foo/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json?t=1 HTTP/1.1" 200 1)", Hit::check, "", "h",
       std::nullopt, 1},
      {R"(h - - [29/Feb/2024:23:59:59 +0000] "GET /orbeno-terminal/latest.json?t=1 HTTP/1.1" 200 1)", Hit::check, "", "h",
       1709251199, 1},
      // a user name of the client's own with a bracket in it
      {R"(h - a] [b [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json?t=1 HTTP/1.1" 200 1)", Hit::check, "",
       "h", t0, 1},
      // not counted
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json?t=1 HTTP/1.1" 500 0)", Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip HTTP/1.1" 206 100)",
       Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip HTTP/1.1" 404 100)",
       Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "HEAD /orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip HTTP/1.1" 200 0)",
       Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/rapor/geri-alindi?v=<script> HTTP/1.1" 404 0)",
       Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /index.html HTTP/1.1" 200 10)", Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "\x16\x03\x01" 400 157)", Hit::other, "", "", std::nullopt, 0},
      // an absolute target names a host of the sender's choosing
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET http://baska.example/orbeno-terminal/rapor/geri-alindi?v=2.1.0 HTTP/1.1" 404 0)",
       Hit::other, "", "", std::nullopt, 0},
      // Apache writes a quote in the request as \": the request goes on past it, and the status
      // and size that the sender typed after it are part of the request
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip?a=\" 200 81234 HTTP/1.1" 404 196)",
       Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/rapor/geri-alindi?v=2.1.0\" 404 0 HTTP/1.1" 400 0)",
       Hit::other, "", "", std::nullopt, 0},
      // and a backslash as \\, so a quote after that ends the request
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json?a=\\" 200 1)", Hit::check, "", "h", t0,
       1},
      // a status is three digits, no more and no fewer
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip HTTP/1.1" 99999999999999999999200 81234)",
       Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip HTTP/1.1" 0200 81234)",
       Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json HTTP/1.1" 20 1)", Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json HTTP/1.1" +20 1)", Hit::other, "", "", std::nullopt, 0},
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json HTTP/1.1"200 1)", Hit::other, "", "", std::nullopt, 0},
      // a size past any file's is no size
      {R"(h - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip HTTP/1.1" 200 99999999999999999999)",
       Hit::download, "2.1.0", "h", t0, -1},
      {"", Hit::other, "", "", std::nullopt, 0},
      {"garbage", Hit::other, "", "", std::nullopt, 0},
      {R"( - - [17/Dec/2026:06:20:16 +0000] "GET /orbeno-terminal/latest.json HTTP/1.1" 200 1)", Hit::other, "", "", std::nullopt, 0},
  };
  for (const Row& row : rows) {
    const Hit h = Updater::readHit(row.line);
    EXPECT_EQ(h.kind, row.kind) << row.line;
    EXPECT_EQ(h.version, row.version) << row.line;
    if (row.kind == Hit::other) continue;
    EXPECT_EQ(h.client, row.client) << row.line;
    EXPECT_EQ(h.time, row.time) << row.line;
    EXPECT_EQ(h.bytes, row.bytes) << row.line;
  }
}

// What counts, over whole logs: lines as a web server writes them for a package of 81234 bytes
// published (or last changed) at 06:00.
TEST(AccessLog, CountsWholeDownloadsAndTheirReports) {
  auto at = [](const std::string& client, const std::string& time, const std::string& target, int status,
               long bytes) {
    return client + " - - [17/Dec/2026:" + time + " +0000] \"GET " + target + " HTTP/1.1\" " +
           std::to_string(status) + " " + std::to_string(bytes) + " \"-\" \"curl/7.88.1\"";
  };
  const std::string pkg = "/orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip";
  const std::string arm = "/orbeno-terminal/Lumavesta-2.1.0-linux-aarch64.zip";
  const std::string report = "/orbeno-terminal/rapor/geri-alindi?v=2.1.0&p=linux-x86_64";
  auto whole = [&](const std::string& c, const std::string& t = "06:10:00") { return at(c, t, pkg, 200, 81234); };
  auto reported = [&](const std::string& c, const std::string& t = "06:20:00") { return at(c, t, report, 404, 153); };
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    long downloads, rollbacks;
  } rows[] = {
      {"whole downloads, each reported", {whole("a"), whole("b"), whole("c"), reported("a"), reported("b"), reported("c")}, 3, 3},
      {"a report before its download, as rotated logs give them",
       {reported("a", "06:30:00"), whole("a", "06:40:00")}, 1, 1},
      {"the other architecture's package is whole at its own size",
       {at("a", "06:10:00", arm, 200, 80000), reported("a")}, 1, 1},
      {"forged reports: from addresses that downloaded nothing", {whole("a"), reported("x"), reported("y"), reported("z")}, 1, 0},
      {"forged reports: one address many times", {whole("a"), reported("a"), reported("a"), reported("a")}, 1, 1},
      {"one address's downloads count once", {whole("a"), whole("a"), whole("a")}, 1, 0},
      {"cut-off downloads", {at("a", "06:10:00", pkg, 200, 2048), at("b", "06:10:00", pkg, 200, 81233),
                             at("c", "06:10:00", pkg, 200, 81235), reported("a"), reported("b"), reported("c")}, 0, 0},
      {"a range answer, however large", {at("a", "06:10:00", pkg, 206, 81234), reported("a")}, 0, 0},
      {"a report of another version", {whole("a"), at("a", "06:20:00",
                                       "/orbeno-terminal/rapor/geri-alindi?v=2.0.9&p=linux-x86_64", 404, 153)}, 1, 0},
      {"before the last change", {whole("a", "05:59:59"), reported("a", "05:59:59"), whole("b", "06:00:00"),
                                  reported("b", "06:00:00")}, 1, 1},
      {"a download before the change, its report after", {whole("a", "05:50:00"), reported("a", "06:10:00")}, 0, 0},
      {"a package the folder does not hold", {at("a", "06:10:00", "/orbeno-terminal/Lumavesta-2.1.0-linux-riscv64.zip", 200, 81234),
                                               reported("a")}, 0, 0},
  };
  for (const auto& row : rows) {
    Updater::Count count(Updater::Folder{1797487200,  // 17/Dec/2026:06:00:00 +0000
                                         {{"Lumavesta-2.1.0-linux-x86_64.zip", 81234},
                                          {"Lumavesta-2.1.0-linux-aarch64.zip", 80000}}});
    for (const auto& line : row.lines) count.add(Updater::readHit(line));
    const auto& t = count.tallies();
    const auto v = t.find("2.1.0");
    EXPECT_EQ(v == t.end() ? 0 : v->second.downloads, row.downloads) << row.what;
    EXPECT_EQ(v == t.end() ? 0 : v->second.rollbacks, row.rollbacks) << row.what;
  }
  // With no change time known, every line counts, even one without a readable time.
  Updater::Count all(Updater::Folder{0, {{"Lumavesta-2.1.0-linux-x86_64.zip", 81234}}});
  all.add(Updater::readHit(whole("a", "05:00:00")));
  all.add(Updater::readHit("a - - [99/Dec/2026:05:00:00 +0000] \"GET " + report + " HTTP/1.1\" 404 0"));
  EXPECT_EQ(all.tallies().at("2.1.0").downloads, 1);
  EXPECT_EQ(all.tallies().at("2.1.0").rollbacks, 1);
}

TEST(AccessLog, HaltRule) {
  struct Row {
    long downloads, rollbacks;
    double pct;
    bool halts;
  };
  for (const Row& row : std::vector<Row>{{100, 2, 1, false},   // fewer than 3
                                         {100, 3, 2, true},    // 3 % > 2 %
                                         {150, 3, 2, false},   // exactly 2 %
                                         {151, 3, 2, false},   //
                                         {149, 3, 2, true},    //
                                         {0, 3, 2, true},      // reports without downloads in this log
                                         {1000, 30, 5, false}}) {
    Updater::Tally t;
    t.downloads = row.downloads;
    t.rollbacks = row.rollbacks;
    EXPECT_EQ(Updater::haltsAt(t, row.pct), row.halts) << row.downloads << " " << row.rollbacks << " " << row.pct;
  }
}

}  // namespace
