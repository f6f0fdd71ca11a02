// Staged releases: the bucket rule over a fleet of ids, the share in force on a ramp, the manifest's
// rollout field, and the terminal's id in a real data folder.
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
#include "updater/rollout.h"
#include "updater/verify.h"

namespace {

namespace fs = std::filesystem;
using Updater::Rollout;

// A thousand fixed terminal ids, spread as random ones are.
std::vector<std::string> fleet(int n = 1000) {
  std::vector<std::string> ids;
  // The ids depend on nothing but the index, so each run sees the same fleet and the ranges
  // checked below cannot fail by the luck of a draw.
  for (int i = 0; i < n; ++i) {
    const auto d = Updater::sha256("terminal " + std::to_string(i));
    std::string id;
    // Sixteen bytes of the digest give 32 hex digits, the length a real terminal id is checked for
    // further down.
    for (int k = 0; k < 16; ++k) {
      static constexpr char h[] = "0123456789abcdef";
      // High half first, so the byte 0x3a becomes "3a".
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
  // The middle limits leave room for the uneven spread of hashed ids: a share of 5 should take
  // about 50 of the thousand, and 30 to 75 pass. Shares 0 and 100 have no slack, because a halt
  // must reach nobody and a full release must miss nobody.
  for (const Row& row : std::vector<Row>{{0, 0, 0}, {1, 2, 25}, {5, 30, 75}, {50, 450, 550}, {100, 1000, 1000}}) {
    int in = 0;
    // Start and days of 0 mean no ramp, so the share holds whatever time is passed. A true result
    // adds 1 to the count.
    for (const auto& id : ids) in += Updater::takes({row.share, 0, 0}, id, "2.1.0", 1'800'000'000);
    EXPECT_GE(in, row.low) << "share " << row.share;
    EXPECT_LE(in, row.high) << "share " << row.share;
  }
}

TEST(Rollout, BucketsAreStableGrowOnlyAndDifferPerVersion) {
  const auto ids = fleet();
  std::set<std::string> first, second;
  for (const auto& id : ids) {
    // A hundred buckets, 0 to 99, let a share be read as a percentage: the five buckets below 5
    // stand for 5 %.
    const int b = Updater::bucket(id, "2.1.0");
    ASSERT_GE(b, 0);
    ASSERT_LT(b, 100);
    // Asking again must give the same answer, or a terminal could drift in and out of a release
    // between two checks.
    EXPECT_EQ(b, Updater::bucket(id, "2.1.0"));
    // A terminal once in the share stays in as the share grows.
    for (int s = 0; s < 100; ++s) {
      // Comparing neighbouring shares is enough, since staying in from 5 to 6, from 6 to 7 and so
      // on carries over to any larger share. The loop ends at 99 so that s + 1 stops at 100.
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
  // The set's count is 0 or 1, so this adds up the ids found in both sets.
  for (const auto& id : first) both += second.count(id);
  // With about 50 ids in each set, chance alone would put 2 or 3 in both. A bucket that ignored
  // the version would put the whole first set in both, far above the limit of 10.
  EXPECT_LT(both, 10) << first.size() << " and " << second.size();
}

TEST(Rollout, ShareInForce) {
  constexpr std::int64_t t0 = 1'800'000'000, day = 86400;
  struct Row {
    Rollout r;
    std::int64_t now;
    int share;
  };
  // Between start and end the share climbs in a straight line from its first value to 100, with
  // fractions dropped: half way from 5 is 52.5, taken as 52. The last row is a quarter of the way
  // through one day: 20 + 80 / 4 = 40.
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

// A share must be a whole number from 0 to 100, though 5.0 passes as 5. Start and days count only
// as a pair, with days above 0 and start not negative; an unknown extra field does no harm.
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
  // An absent field and a share of 0 are different results here: nullopt sets no limit, while
  // Rollout{0, 0, 0} is a halt.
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
    // A bad rollout field must not spoil the rest of the manifest, so the package for this
    // platform is still found.
    EXPECT_TRUE(m->package) << w.body;
    EXPECT_EQ(m->rollout, w.r) << w.body;
  }
}

TEST(Rollout, TerminalIdIsMadeOnceAndPrivate) {
  // The data folder of this test program is a sandbox of its own.
  const std::string home = T::dir();
  // Start without an id file, so that the next call has to make one; removing a file that is not
  // there is no error.
  fs::remove(home + "/" + Updater::idFile);
  const std::string id = Updater::terminalId();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(Updater::terminalId(), id);
  struct stat st {};
  ASSERT_EQ(::stat((home + "/" + Updater::idFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A damaged file is replaced by a new id, which then stays.
  std::ofstream(home + "/" + Updater::idFile) << "not an id\n";
  // The stream above is a temporary, closed at the end of its statement, so the damaged text is in
  // the file before this call reads it.
  const std::string again = Updater::terminalId();
  EXPECT_EQ(again.size(), 32u);
  // A different id also shows that the file is read again, not an id remembered from the earlier
  // calls.
  EXPECT_NE(again, id);
  EXPECT_EQ(Updater::terminalId(), again);
  fs::remove(home + "/" + Updater::idFile);
}

}  // namespace
