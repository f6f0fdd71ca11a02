// The publisher's access-log reader: lines as web servers write them, the tallies of whole
// downloads and their rollback reports over whole logs, and the halt rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/access_log.h"

namespace {

// Each line goes through readHit() on its own, with no folder and no earlier line to compare it
// with, so these rows fix only what a single line says. Whether a download is whole, or a report
// has a download behind it, is settled later in Count. Kind and version are checked for every row,
// the remaining fields only for counted kinds.
TEST(AccessLog, LinesAsServersWriteThem) {
  using Hit = tool::access::Hit;
  // Times are seconds since 1970 in UTC. The row written as 09:20:16 +0300 must therefore also
  // give t0, and the report at 06:22:01 gives t0 + 105.
  constexpr std::int64_t t0 = 1797488416;  // 17/Dec/2026:06:20:16 +0000
  struct Row {
    const char* line;
    Hit::Kind kind;
    // Empty for a check, whose request names no version, and for Hit::other. A report's version is
    // found wherever v stands in the query: one row puts it before p, another after.
    const char* version;
    const char* client;  // of a counted kind
    // Absent when the date cannot be read, as with the month Foo; such a line still keeps its
    // kind, client and size. The leap day 29/Feb/2024 is valid and gives 1709251199, the last
    // second before March.
    std::optional<std::int64_t> time;
    // A size logged as "-" reads as 0. One too large for 64 bits reads as -1: the line stays a
    // download, but with a size that no package can have.
    std::int64_t bytes;
  };
  // The status a line needs depends on its kind: a check counts with 200 or 304, a download with
  // 200 but not with 206 or 404, a report with 404. In the row with ?a=\" 200 81234 the server's
  // own status and size are 404 and 196; a reader that ended the request at the first quote would
  // take 200 and 81234 instead, the figures of a complete download. Raw strings keep the
  // backslashes just as the log holds them.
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
    const Hit h = tool::access::readHit(row.line);
    EXPECT_EQ(h.kind, row.kind) << row.line;
    // Compared before the skip below, so a line that is not counted must leave no version behind:
    // the 206 answer for the 2.1.0 package expects an empty one.
    EXPECT_EQ(h.version, row.version) << row.line;
    // Client, time and size in the Hit::other rows are fillers that nothing compares. The row with
    // status 500, for one, gives no time although its line has a valid one.
    if (row.kind == Hit::other) continue;
    EXPECT_EQ(h.client, row.client) << row.line;
    EXPECT_EQ(h.time, row.time) << row.line;
    EXPECT_EQ(h.bytes, row.bytes) << row.line;
  }
}

// What counts, over whole logs: lines as a web server writes them for a package of 81234 bytes
// published (or last changed) at 06:00.
TEST(AccessLog, CountsWholeDownloadsAndTheirReports) {
  // Builds a line in the combined format. Date and zone are fixed, so a row changes only the time
  // of day.
  auto at = [](const std::string& client, const std::string& time, const std::string& target, int status,
               long bytes) {
    return client + " - - [17/Dec/2026:" + time + " +0000] \"GET " + target + " HTTP/1.1\" " +
           std::to_string(status) + " " + std::to_string(bytes) + " \"-\" \"curl/7.88.1\"";
  };
  const std::string pkg = "/orbeno-terminal/Lumavesta-2.1.0-linux-x86_64.zip";
  const std::string arm = "/orbeno-terminal/Lumavesta-2.1.0-linux-aarch64.zip";
  // Names x86_64 even in the row that downloads the aarch64 package, and that row still expects
  // one rollback: a report is matched to a download by client and version, not by architecture.
  const std::string report = "/orbeno-terminal/rapor/geri-alindi?v=2.1.0&p=linux-x86_64";
  // Counts by default: 81234 is the exact size given to Folder below, and 06:10 lies after the
  // change at 06:00. Rows pass another time to test that limit.
  auto whole = [&](const std::string& c, const std::string& t = "06:10:00") { return at(c, t, pkg, 200, 81234); };
  auto reported = [&](const std::string& c, const std::string& t = "06:20:00") { return at(c, t, report, 404, 153); };
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    // Expected for version 2.1.0, in clients and not in lines: three downloads by a make 1, and so
    // do three reports by a. A report counts only for a client whose download counted, so x, y and
    // z add nothing, and a report at 06:10 after a download at 05:50 leaves both figures at 0.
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
    // A new Count for each row, because rows reuse the clients a, b and c, and a download kept
    // from one row would back a report in the next. The change time itself is included: 05:59:59
    // is left out, 06:00:00 counts. Sizes must match to the byte, so 81233 and 81235 both fail
    // against 81234.
    tool::access::Count count(tool::access::Folder{1797487200,  // 17/Dec/2026:06:00:00 +0000
                                         {{"Lumavesta-2.1.0-linux-x86_64.zip", 81234},
                                          {"Lumavesta-2.1.0-linux-aarch64.zip", 80000}}});
    for (const auto& line : row.lines) count.add(tool::access::readHit(line));
    // Looked at only after all lines are in, since a report may come before the download that
    // makes it count.
    const auto& t = count.tallies();
    // A version for which nothing counted may have no entry at all; the checks below take that as
    // 0.
    const auto v = t.find("2.1.0");
    EXPECT_EQ(v == t.end() ? 0 : v->second.downloads, row.downloads) << row.what;
    EXPECT_EQ(v == t.end() ? 0 : v->second.rollbacks, row.rollbacks) << row.what;
  }
  // With no change time known, every line counts, even one without a readable time.
  tool::access::Count all(tool::access::Folder{0, {{"Lumavesta-2.1.0-linux-x86_64.zip", 81234}}});
  all.add(tool::access::readHit(whole("a", "05:00:00")));
  // Written out by hand because the at() helper fixes the day to the 17th, and it is day 99 that
  // makes this time unreadable.
  all.add(tool::access::readHit("a - - [99/Dec/2026:05:00:00 +0000] \"GET " + report + " HTTP/1.1\" 404 0"));
  // The map's at() throws when 2.1.0 has no entry, so here, unlike in the loop above, a missing
  // version fails the test.
  EXPECT_EQ(all.tallies().at("2.1.0").downloads, 1);
  EXPECT_EQ(all.tallies().at("2.1.0").rollbacks, 1);
}

// Halting takes at least 3 rollbacks and a share strictly above the limit. With a limit of 2, 3 of
// 150 is exactly 2 % and does not halt, while 3 of 149 is about 2.01 % and does. Two of 100 are
// above a limit of 1 but too few.
TEST(AccessLog, HaltRule) {
  struct Row {
    long downloads, rollbacks;
    // The limit in percent, not as a fraction: 2 means 2 %.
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
    // Filled in directly, without Count, so the rule is also tried on figures that the tables
    // above never give, such as 3 rollbacks with 0 downloads, where no share can be worked out and
    // the answer is still to halt.
    tool::access::Tally t;
    t.downloads = row.downloads;
    t.rollbacks = row.rollbacks;
    EXPECT_EQ(tool::access::haltsAt(t, row.pct), row.halts) << row.downloads << " " << row.rollbacks << " " << row.pct;
  }
}

}  // namespace
