// lumavesta-tool's staging through the real binary: the rollout that release writes, rollout
// changing it in place, and rollout-status counting an access log and halting a bad release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "tests/support/sandbox.h"
#include "tests/tools/publisher.h"
#include "tools/rollout_manifest.h"
#include "updater/manifest.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using publisher::base;
using publisher::Publisher;

TEST(RolloutTool, ReleaseWritesTheRollout) {
  struct Row {
    std::vector<std::string> extra;
    int status;
    std::optional<json> rollout;  // without "start"
    bool ramp;
  };
  const std::vector<Row> rows = {
      {{}, 0, std::nullopt, false},
      {{"--rollout", "5"}, 0, json{{"share", 5}}, false},
      {{"--rollout", "5", "--ramp-days", "7"}, 0, json{{"share", 5}, {"days", 7}}, true},
      {{"--rollout", "100"}, 0, json{{"share", 100}}, false},
      {{"--rollout", "0"}, 2, std::nullopt, false},  // a release that nobody takes is no release
      {{"--rollout", "101"}, 2, std::nullopt, false},
      {{"--rollout", "5%"}, 2, std::nullopt, false},
      {{"--ramp-days", "7"}, 2, std::nullopt, false},
      {{"--rollout", "5", "--ramp-days", "0"}, 2, std::nullopt, false},
  };
  for (const Row& row : rows) {
    std::string what;
    for (auto& a : row.extra) what += a + " ";
    SCOPED_TRACE(what);
    Publisher p;
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    auto out = p.release("1.2.0", row.extra);
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_EQ(out.status, row.status) << out.out;
    if (row.status != 0) {
      EXPECT_FALSE(fs::exists(p.manifestPath()));
      continue;
    }
    json m = p.manifest();
    EXPECT_EQ(m.contains("rollout"), row.rollout.has_value()) << m.dump();
    // What the terminal reads from it.
    auto read = Updater::readManifest(m.dump());
    ASSERT_TRUE(read && read->package);
    EXPECT_EQ(read->rollout.has_value(), row.rollout.has_value());
    if (!row.rollout) continue;
    json r = m["rollout"];
    if (row.ramp) {
      EXPECT_GE(r["start"].get<std::int64_t>(), before);
      EXPECT_LE(r["start"].get<std::int64_t>(), after);
      r.erase("start");
    }
    // When it was set: rollout-status counts the access log from then on.
    ASSERT_TRUE(r["changed"].is_number_integer()) << r.dump();
    EXPECT_GE(r["changed"].get<std::int64_t>(), before);
    EXPECT_LE(r["changed"].get<std::int64_t>(), after);
    r.erase("changed");
    EXPECT_EQ(r, *row.rollout);
  }
}

// All rows work on one release in order, each starting from the manifest the row before it left.
TEST(RolloutTool, ChangesTheShareInPlace) {
  Publisher p;
  ASSERT_EQ(p.release("1.2.0", {"--rollout", "5", "--ramp-days", "7"}).status, 0);
  auto shown = p.tool({"rollout", p.dir.file("out")});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("version 1.2.0: share 5 %, growing to 100 % over 7 days from "), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("in force now: 5 %"), std::string::npos) << shown.out;
  // Taken before the first change: a new share must leave the package entries as release wrote
  // them.
  const json platforms = p.manifest()["platforms"];

  struct Row {
    std::vector<std::string> args;
    int status;
    // Needs a value in every row, refusals too, because the check below dereferences it untested.
    std::optional<int> share;  // in the manifest afterwards
    const char* says;
  };
  // The order matters: the refused rows expect 100 because that is the share the last accepted row
  // set.
  const std::vector<Row> rows = {
      {{"20"}, 0, 20, "version 1.2.0: share 20 %; in force now: 20 %"},
      {{"0"}, 0, 0, "version 1.2.0: halted (share 0 %)"},
      {{"--ramp-days", "3", "10"}, 0, 10, "growing to 100 % over 3 days"},
      {{"100"}, 0, 100, "in force now: 100 %"},
      {{"--ramp-days", "3", "0"}, 2, 100, "--ramp-days needs a share from 1 to 99"},
      {{"-1"}, 2, 100, "unknown option -1"},
      {{"101"}, 2, 100, "from 0 to 100"},
      {{"half"}, 2, 100, "from 0 to 100"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"rollout"};
    // The last argument is the share and goes after the folder, options go before it:
    // {"--ramp-days", "3", "10"} runs as rollout --ramp-days 3 <out> 10.
    for (std::size_t i = 0; i + 1 < row.args.size(); ++i) args.push_back(row.args[i]);
    args.push_back(p.dir.file("out"));
    args.push_back(row.args.back());
    struct stat was {};
    ::stat(p.manifestPath().c_str(), &was);
    auto out = p.tool(args);
    EXPECT_EQ(out.status, row.status) << out.out;
    EXPECT_NE(out.out.find(row.says), std::string::npos) << out.out;
    json m = p.manifest();
    EXPECT_EQ(m["rollout"]["share"], *row.share) << m.dump();
    EXPECT_EQ(m["platforms"], platforms);
    struct stat now {};
    ::stat(p.manifestPath().c_str(), &now);
    // A change is a new file put in place by one rename; a refusal leaves the old one.
    if (row.status == 0)
      EXPECT_NE(now.st_ino, was.st_ino);
    else
      EXPECT_EQ(now.st_ino, was.st_ino);
  }
  // A folder that does not exist exits with 1, unlike the refused arguments above, which exit with
  // 2.
  EXPECT_EQ(p.tool({"rollout", p.dir.file("nothing")}).status, 1);
}

// A line of nginx's combined log: client asked for target at unix time t.
std::string line(const std::string& client, std::int64_t t, const std::string& target, int status,
                 std::int64_t bytes) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char when[64];
  std::snprintf(when, sizeof when, "%02d/%s/%04d:%02d:%02d:%02d +0000", tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return client + " - - [" + when + "] \"GET " + target + " HTTP/1.1\" " + std::to_string(status) + " " +
         std::to_string(bytes) + " \"-\" \"curl/7.88.1\"\n";
}

std::string client(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

const std::string report = std::string("/orbeno-terminal/rapor/geri-alindi?p=") + Updater::platformKey + "&v=";
std::string packagePath(const std::string& v) {
  return "/orbeno-terminal/Lumavesta-" + v + "-" + Updater::platformKey + ".zip";
}

// The clock the tool stamps with (time() may lag it by a tick).
std::int64_t now() { return T::unixNow(); }

TEST(RolloutTool, StatusCountsTheLogAndHaltsABadRelease) {
  const std::string pkg = packagePath("1.2.0");
  const std::string old = packagePath("1.1.0");
  struct Row {
    const char* what;
    int downloads, rollbacks;
    const char* halt;  // --halt-above; empty: none
    int share;         // in force afterwards
  };
  const std::vector<Row> rows = {
      {"counted only", 100, 5, "", 5},
      {"below the limit", 100, 2, "2", 5},
      {"two of three", 3, 2, "2", 5},
      {"above the limit", 100, 3, "2", 0},
      {"a high limit", 100, 3, "5", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Publisher p;
    ASSERT_EQ(p.release("1.2.0", {"--rollout", "5"}).status, 0);
    const auto size = static_cast<std::int64_t>(fs::file_size(p.package("1.2.0")));
    // The package of the version before, still in the folder as release left it.
    sandbox::writeFile(p.package("1.1.0"), std::string(5000, 'z'));
    const std::int64_t t = now();
    std::string log;
    for (int i = 0; i < 40; ++i)
      log += line(client(i), t, "/orbeno-terminal/latest.json?t=" + std::to_string(t + i), 200, 412);
    for (int i = 0; i < row.downloads; ++i) log += line(client(i), t, pkg, 200, size);
    for (int i = 0; i < row.rollbacks; ++i) log += line(client(i), t + 1, report + "1.2.0", 404, 153);
    log += line(client(0), t, old, 200, 5000) + line(client(0), t, report + "1.1.0", 404, 153) +
           line(client(1), t, pkg, 404, 153) + line(client(1), t, "/favicon.ico", 404, 153);
    sandbox::writeFile(p.dir.file("access.log"), log);

    std::vector<std::string> args = {"rollout-status", "--dir", p.dir.file("out")};
    if (*row.halt) {
      args.push_back("--halt-above");
      args.push_back(row.halt);
    }
    args.push_back(p.dir.file("access.log"));
    auto out = p.tool(args);
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_NE(out.out.find("manifest checks: 40\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("counted from "), std::string::npos) << out.out;
    char want[128];
    std::snprintf(want, sizeof want, "%-14s %10d %10d", "1.2.0", row.downloads, row.rollbacks);
    EXPECT_NE(out.out.find(want), std::string::npos) << out.out;
    std::snprintf(want, sizeof want, "%-14s %10d %10d %10.1f  -", "1.1.0", 1, 1, 100.0);
    EXPECT_NE(out.out.find(want), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("halted 1.2.0") != std::string::npos, row.share == 0) << out.out;
    EXPECT_EQ(p.manifest()["rollout"]["share"], row.share);
  }

  Publisher p;
  ASSERT_EQ(p.release("1.2.0").status, 0);
  sandbox::writeFile(p.dir.file("access.log"), "");
  EXPECT_EQ(p.tool({"rollout-status", "--halt-above", "2", p.dir.file("access.log")}).status, 2);
  EXPECT_EQ(p.tool({"rollout-status", p.dir.file("access.log")}).status, 2) << "the update folder is needed";
  EXPECT_EQ(p.tool({"rollout-status", "--dir", p.dir.file("out"), p.dir.file("missing.log")}).status, 1);
  EXPECT_EQ(p.tool({"rollout-status", "--dir", p.dir.file("nothing"), p.dir.file("access.log")}).status, 1);
}

// Logs as logrotate leaves them: the current one, access.log.1, and older ones gzip-compressed
// (told by their first bytes, whatever their name). A file that is no log, or a compressed one cut
// short, is an error rather than a count of nothing.
TEST(RolloutTool, StatusReadsRotatedAndCompressedLogs) {
  Publisher p;
  ASSERT_EQ(p.release("1.2.0", {"--rollout", "100"}).status, 0);
  const auto size = static_cast<std::int64_t>(fs::file_size(p.package("1.2.0")));
  const std::string pkg = packagePath("1.2.0");
  const std::int64_t t = now();
  // Ten whole downloads and four rollbacks in each of three logs, from addresses of their own.
  auto logOf = [&](int first) {
    std::string log;
    for (int i = first; i < first + 10; ++i) log += line(client(i), t, pkg, 200, size);
    for (int i = first; i < first + 4; ++i) log += line(client(i), t + 1, report + "1.2.0", 404, 0);
    return log;
  };
  auto gzip = [&](const std::string& name, const std::string& text) {
    sandbox::writeFile(p.dir.file(name), text);
    auto z = sandbox::run({"/bin/gzip", "-n", p.dir.file(name)});
    EXPECT_EQ(z.status, 0) << z.out;
    return p.dir.file(name + ".gz");
  };
  sandbox::writeFile(p.dir.file("access.log"), logOf(0));
  sandbox::writeFile(p.dir.file("access.log.1"), logOf(10));
  const std::string rotated = gzip("access.log.2", logOf(20));
  // Compressed, with a name that does not say so.
  fs::rename(gzip("older", logOf(30)), p.dir.file("older.log"));
  const std::string whole = *sandbox::readFile(rotated);
  sandbox::writeFile(p.dir.file("cut.gz"), whole.substr(0, whole.size() / 2));
  sandbox::writeFile(p.dir.file("empty.log"), "");
  fs::create_directory(p.dir.file("a-folder"));

  struct Row {
    const char* what;
    std::vector<std::string> logs;
    int status;
    int downloads, rollbacks;  // on success
    std::string says;          // on failure
  } rows[] = {
      {"the current log", {"access.log"}, 0, 10, 4, ""},
      {"a rotated gzip log", {rotated}, 0, 10, 4, ""},
      {"all of them", {"access.log", "access.log.1", rotated, "older.log"}, 0, 40, 16, ""},
      {"an empty log", {"empty.log", "access.log"}, 0, 10, 4, ""},
      {"a gzip log cut short", {"access.log", "cut.gz"}, 1, 0, 0, "cannot read " + p.dir.file("cut.gz") + " (gzip)"},
      {"a package, not a log", {"access.log", p.package("1.2.0")}, 1, 0, 0, "is not an access log"},
      {"the manifest, not a log", {p.manifestPath()}, 1, 0, 0, "is not an access log: none of its"},
      {"a folder", {"a-folder"}, 1, 0, 0, "cannot read " + p.dir.file("a-folder")},
      {"a missing log", {"missing.log"}, 1, 0, 0, "cannot read " + p.dir.file("missing.log")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> args = {"rollout-status", "--dir", p.dir.file("out")};
    for (const auto& l : r.logs) args.push_back(l.front() == '/' ? l : p.dir.file(l));
    auto out = p.tool(args);
    ASSERT_EQ(out.status, r.status) << out.out;
    if (r.status != 0) {
      EXPECT_NE(out.out.find(r.says), std::string::npos) << out.out;
      EXPECT_EQ(out.out.find("1.2.0 "), std::string::npos) << "no figures from a log left unread\n" << out.out;
      continue;
    }
    char want[128];
    std::snprintf(want, sizeof want, "%-14s %10d %10d", "1.2.0", r.downloads, r.rollbacks);
    EXPECT_NE(out.out.find(want), std::string::npos) << out.out;
  }
}

// What costs an attacker nothing does not move the figures: reports from addresses that never
// downloaded the release (any status, an absolute address naming another host, one address over
// and over), and downloads cut off after 2 KiB, each followed by a report. Three whole downloads
// stand, and the release is not halted.
TEST(RolloutTool, ForgedReportsAndCutDownloadsDoNotCount) {
  Publisher p;
  ASSERT_EQ(p.release("1.2.0", {"--rollout", "100"}).status, 0);
  const auto size = static_cast<std::int64_t>(fs::file_size(p.package("1.2.0")));
  const std::string pkg = packagePath("1.2.0");
  const std::int64_t t = now();
  std::string log;
  for (int i = 0; i < 3; ++i) log += line(client(i), t, pkg, 200, size);
  for (int status : {200, 404, 500}) log += line("203.0.113.9", t, report + "1.2.0", status, 0);
  log += line("203.0.113.10", t, "http://baska.example" + report + "1.2.0", 404, 0);
  for (int i = 0; i < 20; ++i) log += line("203.0.113.11", t, report + "1.2.0", 404, 0);
  for (int i = 100; i < 150; ++i)
    log += line(client(i), t, pkg, 200, 2048) + line(client(i), t + 1, report + "1.2.0", 404, 0);
  log += line(client(200), t, pkg, 200, size + 1) + line(client(200), t, report + "1.2.0", 404, 0);
  sandbox::writeFile(p.dir.file("access.log"), log);
  auto out = p.tool({"rollout-status", "--dir", p.dir.file("out"), "--halt-above", "2", p.dir.file("access.log")});
  ASSERT_EQ(out.status, 0) << out.out;
  char want[128];
  std::snprintf(want, sizeof want, "%-14s %10d %10d %10.1f  100 %%", "1.2.0", 3, 0, 0.0);
  EXPECT_NE(out.out.find(want), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("halted"), std::string::npos) << out.out;
  EXPECT_EQ(p.manifest()["rollout"]["share"], 100);
}

// A halt that the publisher lifts stays lifted: the reports that made it are older than the
// rollout's last change, and only what comes after it counts, so that new rollbacks halt again.
TEST(RolloutTool, ALiftedHaltStaysLifted) {
  Publisher p;
  ASSERT_EQ(p.release("1.2.0", {"--rollout", "100"}).status, 0);
  const auto size = static_cast<std::int64_t>(fs::file_size(p.package("1.2.0")));
  const std::string pkg = packagePath("1.2.0");
  // Published a minute ago; three shops took it and rolled it back since.
  json m = p.manifest();
  const std::int64_t t = now();
  m["released"] = t - 60;
  m["rollout"]["changed"] = t - 60;
  sandbox::writeFile(p.manifestPath(), m.dump(2));
  std::string log;
  for (int i = 0; i < 3; ++i) log += line(client(i), t - 30, pkg, 200, size) + line(client(i), t - 20, report + "1.2.0", 404, 0);
  sandbox::writeFile(p.dir.file("access.log"), log);
  const std::vector<std::string> cron = {"rollout-status", "--dir", p.dir.file("out"), "--halt-above", "2",
                                         p.dir.file("access.log")};
  auto halted = p.tool(cron);
  ASSERT_EQ(halted.status, 0) << halted.out;
  EXPECT_NE(halted.out.find("halted 1.2.0: 3 rollbacks of 3 downloads, above 2 %"), std::string::npos) << halted.out;
  ASSERT_EQ(p.manifest()["rollout"]["share"], 0);
  EXPECT_GE(p.manifest()["rollout"]["changed"].get<std::int64_t>(), t);

  // The publisher lifts it; the same log, read again by cron, halts nothing.
  ASSERT_EQ(p.tool({"rollout", p.dir.file("out"), "100"}).status, 0);
  const auto lifted = p.manifest()["rollout"]["changed"].get<std::int64_t>();
  EXPECT_GE(lifted, t);
  auto again = p.tool(cron);
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out.find("halted"), std::string::npos) << again.out;
  EXPECT_EQ(p.manifest()["rollout"]["share"], 100);
  // Showing the rollout changes nothing.
  ASSERT_EQ(p.tool({"rollout", p.dir.file("out")}).status, 0);
  EXPECT_EQ(p.manifest()["rollout"]["changed"], lifted);

  // Rollbacks after the lift count, and halt it again.
  for (int i = 10; i < 13; ++i)
    log += line(client(i), lifted, pkg, 200, size) + line(client(i), lifted + 1, report + "1.2.0", 404, 0);
  sandbox::writeFile(p.dir.file("access.log"), log);
  auto third = p.tool(cron);
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_NE(third.out.find("halted 1.2.0: 3 rollbacks of 3 downloads"), std::string::npos) << third.out;
  EXPECT_EQ(p.manifest()["rollout"]["share"], 0);
}

// A version's lines count from its release, staged or not: the downloads and reports of an earlier
// release of the same number (withdrawn, and offered again) are not this one's. Releasing the
// version for a second platform keeps its rollout, a halt and the time of its last change included,
// whatever --rollout says then.
TEST(RolloutTool, ARollbackCountsFromItsReleaseAndASecondPlatformKeepsTheRollout) {
  Publisher p;
  const std::int64_t before = now();
  ASSERT_EQ(p.release("1.2.0").status, 0);
  json m = p.manifest();
  ASSERT_TRUE(m["released"].is_number_integer()) << m.dump();
  EXPECT_GE(m["released"].get<std::int64_t>(), before);
  EXPECT_LE(m["released"].get<std::int64_t>(), now());
  EXPECT_FALSE(m.contains("rollout")) << "offered to every terminal, as before";
  const auto size = static_cast<std::int64_t>(fs::file_size(p.package("1.2.0")));
  const std::string pkg = packagePath("1.2.0");
  // Released a minute ago; three shops rolled the same number back an hour ago.
  const std::int64_t t = now();
  m["released"] = t - 60;
  sandbox::writeFile(p.manifestPath(), m.dump(2));
  std::string log;
  for (int i = 0; i < 3; ++i)
    log += line(client(i), t - 3600, pkg, 200, size) + line(client(i), t - 3590, report + "1.2.0", 404, 0);
  sandbox::writeFile(p.dir.file("access.log"), log);
  const std::vector<std::string> cron = {"rollout-status", "--dir", p.dir.file("out"), "--halt-above", "2",
                                         p.dir.file("access.log")};
  auto old = p.tool(cron);
  ASSERT_EQ(old.status, 0) << old.out;
  EXPECT_NE(old.out.find("counted from " + tool::utc(t - 60)), std::string::npos) << old.out;
  EXPECT_EQ(old.out.find("halted"), std::string::npos) << old.out;
  EXPECT_FALSE(p.manifest().contains("rollout"));
  // After the release, they count.
  for (int i = 10; i < 13; ++i) log += line(client(i), t - 30, pkg, 200, size) + line(client(i), t - 20, report + "1.2.0", 404, 0);
  sandbox::writeFile(p.dir.file("access.log"), log);
  auto counted = p.tool(cron);
  ASSERT_EQ(counted.status, 0) << counted.out;
  EXPECT_NE(counted.out.find("halted 1.2.0: 3 rollbacks of 3 downloads"), std::string::npos) << counted.out;
  EXPECT_EQ(p.manifest()["rollout"]["share"], 0);

  // The manifest as another platform's release left it (halted a minute after its release, and
  // lifted to 10 % since); this platform's release, with or without --rollout, changes none of it.
  const std::string other = std::string(Updater::platformKey) == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"--rollout", "50"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(extra.empty() ? "without --rollout" : "with --rollout 50");
    json two = p.manifest();
    two["platforms"][other] = two["platforms"][Updater::platformKey];
    two["platforms"].erase(Updater::platformKey);
    two["released"] = t - 600;
    two["rollout"] = {{"share", 10}, {"changed", t - 300}};
    sandbox::writeFile(p.manifestPath(), two.dump(2));
    std::vector<std::string> argv = {"release", "--key", p.dir.file("keys/update.key"), "--version", "1.2.0",
                                     "--base-url", publisher::base};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {p.dir.file("Lumavesta.app"), p.dir.file("out")});
    auto second = p.tool(argv);
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out.find("--rollout is not taken") != std::string::npos, !extra.empty()) << second.out;
    json after = p.manifest();
    EXPECT_EQ(after["rollout"], two["rollout"]);
    EXPECT_EQ(after["released"], t - 600);
    EXPECT_TRUE(after["platforms"].contains(other));
    EXPECT_TRUE(after["platforms"].contains(Updater::platformKey));
  }
}

}  // namespace
