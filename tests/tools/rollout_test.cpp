// lumavesta-tool's staging through the real binary: the rollout that release writes, rollout
// changing it in place, and rollout-status counting an access log and halting a bad release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/core/sandbox.h"
#include "tests/tools/publisher.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using publisher::base;
using publisher::Publisher;

// Each row runs the release command in a new Publisher and checks the exit status, the manifest's
// rollout and what Updater::readManifest makes of it. Refused options must exit with 2.
TEST(RolloutTool, ReleaseWritesTheRollout) {
  struct Row {
    std::vector<std::string> extra;
    int status;
    std::optional<json> rollout;  // without "start"
    // True when the manifest must also hold a start time, which depends on the clock and so is
    // checked apart from the fixed fields.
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
    // The two clock readings enclose the release. Start counts whole seconds, so it may equal
    // either of them and the bounds are inclusive.
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    auto out = p.release("1.2.0", row.extra);
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    ASSERT_EQ(out.status, row.status) << out.out;
    if (row.status != 0) {
      // The Publisher is new for this row, so a manifest found here could only come from the
      // refused release.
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
    // A copy, so that erasing start leaves m whole. What remains must equal the row exactly: a
    // stray "days" beside a plain share would fail.
    json r = m["rollout"];
    if (row.ramp) {
      EXPECT_GE(r["start"].get<std::int64_t>(), before);
      EXPECT_LE(r["start"].get<std::int64_t>(), after);
      r.erase("start");
    }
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

// One access log entry in the combined format; only the request target and the status vary.
std::string line(const std::string& target, int status) {
  return "10.0.0.7 - - [17/Dec/2026:06:20:16 +0000] \"GET " + target + " HTTP/1.1\" " + std::to_string(status) +
         " 153 \"-\" \"curl/7.88.1\"\n";
}

TEST(RolloutTool, StatusCountsTheLogAndHaltsABadRelease) {
  const std::string pkg = std::string("/orbeno-terminal/Lumavesta-1.2.0-") + Updater::platformKey + ".zip";
  const std::string old = std::string("/orbeno-terminal/Lumavesta-1.1.0-") + Updater::platformKey + ".zip";
  // The version comes last so that it can be appended.
  const std::string report = std::string("/orbeno-terminal/rapor/geri-alindi?p=") + Updater::platformKey + "&v=";
  struct Row {
    const char* what;
    int downloads, rollbacks;
    const char* halt;  // --halt-above; empty: none
    int share;         // in force afterwards
  };
  // Without a limit, 5 of 100 changes nothing. With limit 2, 2 of 100 is exactly 2 % and not above
  // it, while 3 of 100 halts. Two of three is 66.7 %, yet so few rollbacks leave the share at 5.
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
    std::string log;
    // Each check has a different t value, yet all 40 must be counted together.
    for (int i = 0; i < 40; ++i) log += line("/orbeno-terminal/latest.json?t=" + std::to_string(1797402016 + i), 200);
    for (int i = 0; i < row.downloads; ++i) log += line(pkg, 200);
    for (int i = 0; i < row.rollbacks; ++i) log += line(report + "1.2.0", 404);
    // Lines that must not disturb the count for 1.2.0: another version's download and rollback, a
    // package request that failed, and an unrelated 404. Were the failed request counted, 100
    // downloads would show as 101.
    log += line(old, 200) + line(report + "1.1.0", 404) + line(pkg, 404) + line("/favicon.ico", 404);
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
    char want[128];
    std::snprintf(want, sizeof want, "%-14s %10d %10d", "1.2.0", row.downloads, row.rollbacks);
    EXPECT_NE(out.out.find(want), std::string::npos) << out.out;
    // One rollback of one download gives 1.1.0 a rate of 100.0, but the manifest offers 1.2.0, so
    // the last column holds no share.
    std::snprintf(want, sizeof want, "%-14s %10d %10d %10.1f  -", "1.1.0", 1, 1, 100.0);
    EXPECT_NE(out.out.find(want), std::string::npos) << out.out;
    // The message must appear exactly when the share drops to 0, so a halt without a message fails
    // as well as a message without a halt.
    EXPECT_EQ(out.out.find("halted 1.2.0") != std::string::npos, row.share == 0) << out.out;
    EXPECT_EQ(p.manifest()["rollout"]["share"], row.share);
  }

  Publisher p;
  sandbox::writeFile(p.dir.file("access.log"), "");
  // The log exists, so the exit status 2 comes from asking for a halt without --dir, which names
  // the folder whose manifest would change.
  EXPECT_EQ(p.tool({"rollout-status", "--halt-above", "2", p.dir.file("access.log")}).status, 2);
  EXPECT_EQ(p.tool({"rollout-status", p.dir.file("missing.log")}).status, 1);
}

}  // namespace
