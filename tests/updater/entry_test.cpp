// The signed package entry and the download back-off, as pure rules: the text the entry
// signature signs, how a manifest's entry fields are read, and the back-off's waits and file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/entry.h"
#include "updater/manifest.h"
#include "updater/verify.h"

namespace {

TEST(Entry, TheSignedText) {
  Updater::Digest d{};
  // The bytes run 0, 9, 18 and so on, and wrap at 256: index 28 gives 252 (fc), index 29 gives
  // 261, kept as 5 (05). Small values show that each byte is written as two digits, and the
  // differing values show the order.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 9);
  EXPECT_EQ(Updater::entryText("linux-x86_64", "2.1.0", 1234, d),
            "lumavesta-paket-kaydi 1\nlinux-x86_64\n2.1.0\n1234\n"
            "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17\n");
}

TEST(Entry, FieldsAsTheManifestGivesThem) {
  const std::string key = Updater::platformKey;
  const std::string hash(64, 'a');
  // extra is spliced in right after the signature's closing quote, so each non-empty one must
  // begin with its own comma. The key has to be platformKey, or the manifest would offer no
  // package for this build.
  auto entry = [&](const std::string& extra) {
    return R"({"version":"2.1.0","platforms":{")" + key + R"(":{"url":"https://h/p.zip","signature":"c2ln")" +
           extra + "}}}";
  };
  struct Row {
    const char* what;
    std::string extra;
    // Whether each field should be present after reading. A size or hash of the wrong form reads
    // as absent, but an entrySignature of the wrong type still counts as present.
    bool signature, size, sha256;
  } rows[] = {
      {"none of them", "", false, false, false},
      {"all three", R"(,"size":7,"sha256":")" + hash + R"(","entrySignature":"ZXM=")", true, true, true},
      {"upper-case hash", R"(,"sha256":")" + std::string(64, 'A') + R"(")", false, false, true},
      {"a signature that is no text", R"(,"entrySignature":5)", true, false, false},
      {"a negative size", R"(,"size":-1)", false, false, false},
      {"a size with a fraction", R"(,"size":7.5)", false, false, false},
      {"a size as text", R"(,"size":"7")", false, false, false},
      {"a short hash", R"(,"sha256":")" + std::string(63, 'a') + R"(")", false, false, false},
      {"a hash with a sign", R"(,"sha256":"-)" + std::string(63, 'a') + R"(")", false, false, false},
      {"a hash that is not hex", R"(,"sha256":")" + std::string(62, 'a') + R"(zz")", false, false, false},
  };
  for (const auto& r : rows) {
    auto m = Updater::readManifest(entry(r.extra));
    // A malformed entry field must not cost the package itself. The assertion also guards the
    // dereferences below.
    ASSERT_TRUE(m && m->package) << r.what;
    EXPECT_EQ(m->package->entrySignature.has_value(), r.signature) << r.what;
    EXPECT_EQ(m->package->size.has_value(), r.size) << r.what;
    EXPECT_EQ(m->package->sha256.has_value(), r.sha256) << r.what;
  }
  auto m = Updater::readManifest(entry(R"(,"size":7,"sha256":")" + hash + R"(","entrySignature":"ZXM=")"));
  EXPECT_EQ(*m->package->size, 7u);
  EXPECT_EQ(Updater::hexOf(*m->package->sha256), hash);
  EXPECT_EQ(*m->package->entrySignature, "ZXM=");
  // All three fields are there, yet without a readable key file the entry does not hold.
  EXPECT_FALSE(Updater::entryHolds(*m->package, "2.1.0", "/nonexistent/update.pub"));
}

// 30 minutes, doubling at each further failure, never more than a day.
TEST(Backoff, DoublesUpToADay) {
  const std::int64_t now = 1'800'000'000;
  std::vector<std::int64_t> waits;
  Updater::Backoff b;
  for (int i = 0; i < 8; ++i) {
    // Each result feeds the next call while now stands still, so until - now is the wait alone.
    // The sixth wait is 1800 * 32 = 57600; the seventh would be 115200 and is cut to 86400.
    b = Updater::afterFailure(b, now, Updater::backoffSeconds);
    waits.push_back(b.until - now);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400}));
  EXPECT_EQ(b.failures, 8);
  EXPECT_EQ(Updater::afterFailure({}, now, 0).until, now) << "no first wait, no wait";
  // Many failures do not overflow the wait.
  EXPECT_EQ(Updater::afterFailure({64, 0, ""}, now, Updater::backoffSeconds).until, now + 86400);
}

TEST(Backoff, TheFileReadBack) {
  const std::string entry(64, 'e');
  // The third field is 64 hex digits, the form of a package hash.
  const Updater::Backoff b{3, 1'800'000'000, entry};
  EXPECT_EQ(Updater::backoffText(b), "3 1800000000 " + entry + "\n");
  EXPECT_EQ(Updater::readBackoff(Updater::backoffText(b)), b);
  // The third field may be missing and then reads as empty.
  EXPECT_EQ(Updater::readBackoff("1 5\n"), (Updater::Backoff{1, 5, ""}));
  // Anything malformed reads as a fresh Backoff, never as a partly filled one. "99 5" has the
  // right form but is refused for its failure count.
  for (const char* bad : {"", "x 5\n", "1\n", "1 -5\n", "-1 5\n", "1 5 zz\n", "99 5\n", "1 5x\n"})
    EXPECT_EQ(Updater::readBackoff(bad), Updater::Backoff{}) << "[" << bad << "]";
}

}  // namespace
