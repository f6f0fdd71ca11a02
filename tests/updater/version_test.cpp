// The version rule, the manifest reader and the manifest address: pure tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "updater/manifest.h"
#include "updater/version.h"

namespace {

using Updater::Verdict;

// Turns a verdict into a word, so that a failed row prints a readable result instead of a raw enum
// value.
const char* name(Verdict v) {
  switch (v) {
    case Verdict::newer:
      return "newer";
    case Verdict::notNewer:
      return "not-newer";
    case Verdict::ignored:
      return "ignored";
  }
  // Reached only by a value outside the three cases. A new verdict needs its own case above, since
  // two unnamed values would both become "?" and compare equal.
  return "?";
}

// The two sides are not interchangeable: an unreadable piece counts as 0 in the running version,
// but makes a candidate ignored.
struct CompareRow {
  std::string running, candidate;
  Verdict out;
};

const CompareRow compareRows[] = {
    // The rule's own table.
    {"1.2.3", "1.2.4", Verdict::newer},
    {"1.2.3", "1.2.3", Verdict::notNewer},
    {"1.2.3", "1.10", Verdict::newer},
    {"1.10", "1.9", Verdict::notNewer},
    {"1.2", "1.2.0", Verdict::newer},
    {"1.2.0", "1.2", Verdict::notNewer},
    {"1.2b", "1.1", Verdict::newer},
    {"1.2.3", "1.3-beta", Verdict::ignored},
    {"1.2.3", "", Verdict::notNewer},
    {"", "", Verdict::notNewer},
    {"0.0.0", "0.0.1", Verdict::newer},
    // Unreadable or negative pieces in the manifest.
    {"1.2.3", "1.3rc", Verdict::ignored},
    {"1.2.3", "1.-1", Verdict::ignored},
    {"1.2.3", "-1", Verdict::ignored},
    {"1.2.3", "1. 3", Verdict::ignored},
    {"1.2.3", "1.3 ", Verdict::ignored},
    {"1.2.3", "1.+", Verdict::ignored},
    {"1.2.3", "1.-", Verdict::ignored},
    {"1.2.3", "1.+-3", Verdict::ignored},
    {"1.2.3", "1.0x3", Verdict::ignored},
    {"1.2.3", "1.٣", Verdict::ignored},  // a digit, but not an ASCII one
    {"1.2.3", "1.9223372036854775808", Verdict::ignored},  // one past INT64_MAX
    {"1.2.3", "1.-9223372036854775809", Verdict::ignored},
    {"1.2.3", "2.-2", Verdict::newer},  // negative but readable, and not -1
    {"1.2.3", "1.-9223372036854775808", Verdict::notNewer},
    // Empty pieces are dropped.
    {"1.2.3", "1..3", Verdict::newer},  // 1, 3
    {"1.3", "1..3", Verdict::notNewer},
    {"1.3", ".1.3.", Verdict::notNewer},
    {"1.3", "...", Verdict::notNewer},
    {"", ".", Verdict::notNewer},
    {"", "0", Verdict::newer},  // the empty list precedes every other
    // Signs and leading zeros.
    {"1.2.3", "+1.+2.+4", Verdict::newer},
    {"1.2.3", "001.002.003", Verdict::notNewer},
    {"1.2.3", "1.2.0004", Verdict::newer},
    {"1.2.3", "1.9223372036854775807", Verdict::newer},
    // The running version reads unreadable pieces as 0.
    {"1.2-beta", "1.0.1", Verdict::newer},  // 1, 0 against 1, 0, 1
    {"1.x", "1.0", Verdict::notNewer},      // equal lists
    {"1.99999999999999999999", "1.1", Verdict::newer},  // an overflow runs as 0
};

TEST(Compare, Table) {
  // EXPECT lets the remaining rows run after a mismatch, and the message tells which pair failed.
  for (auto& r : compareRows)
    EXPECT_STREQ(name(Updater::compare(r.running, r.candidate)), name(r.out))
        << "running [" << r.running << "] manifest [" << r.candidate << "]";
}

// The one spelling of a version's numbers: every other one the rule reads the same is refused.
TEST(Canonical, Table) {
  struct Row {
    const char* text;
    bool ok;
  } rows[] = {
      {"2.1.0", true},   {"0", true},        {"0.0.0", true},     {"10.20.300", true},
      {"999999999999999999.1", true},  // 18 digits
      {"2.1.0.", false}, {"2.1.00", false},  {"02.1.0", false},   {".2.1.0", false},  {"2..1", false},
      {"", false},       {".", false},       {"+2.1", false},     {"-2.1", false},    {"2.1-beta", false},
      {" 2.1", false},   {"2.1 ", false},    {"2,1", false},      {"00", false},      {"2.1\n", false},
      {"1000000000000000000.1", false},  // 19 digits: may be past the range
      {"9223372036854775808", false},
  };
  for (const auto& r : rows) EXPECT_EQ(Updater::canonical(r.text), r.ok) << "[" << r.text << "]";
  // Canonical texts are one to one with their numbers.
  for (const auto& r : rows)
    if (r.ok) {
      std::string back;
      for (auto n : Updater::numbers(r.text, -1)) back += (back.empty() ? "" : ".") + std::to_string(n);
      EXPECT_EQ(back, r.text);
    }
}

// Covers the splitting of text into numbers apart from the verdicts. An empty piece adds nothing
// to the list, while an unreadable one adds the caller's substitute and so keeps its place:
// "1.3-beta" gives 1, -1 or 1, 0 depending on that substitute.
TEST(Numbers, Table) {
  using List = std::vector<std::int64_t>;
  struct Row {
    std::string text;
    // The value expected in place of a piece that cannot be read or does not fit in 64 bits.
    std::int64_t bad;
    List out;
  } rows[] = {
      {"1.2.3", -1, {1, 2, 3}},
      {"", -1, {}},
      {"..", -1, {}},
      {".1..2.", -1, {1, 2}},
      {"007", -1, {7}},
      {"+5.-5.-0", -1, {5, -5, 0}},
      {"1.3-beta", -1, {1, -1}},
      {"1.3-beta", 0, {1, 0}},
      {"a.+.-. 1.1 ", 0, {0, 0, 0, 0, 0}},
      {"9223372036854775807.-9223372036854775808", -1, {INT64_MAX, INT64_MIN}},
      {"9223372036854775808", -1, {-1}},
      {"00000000000000000000000000009", -1, {9}},  // leading zeros do not overflow
  };
  for (auto& r : rows) EXPECT_EQ(Updater::numbers(r.text, r.bad), r.out) << "text [" << r.text << "] bad " << r.bad;
}

// There are two levels of failure. A body that is not strict JSON with a string version yields no
// manifest, whereas an unusable platform entry costs only the package and leaves the version
// readable. The https prefix is matched exactly, so capitals or a leading space also lose the
// package.
TEST(ReadManifest, Table) {
  // Taken from the updater rather than spelled out, so the rows hold on whichever platform the
  // test is built for.
  const std::string key = Updater::platformKey;
  // Wraps the text as this platform's entry in an otherwise good manifest, so the entry alone
  // decides whether there is a package.
  auto entry = [&](const std::string& inner) {
    return R"({"version":"1.4.2","platforms":{")" + key + R"(":)" + inner + "}}";
  };
  struct Row {
    std::string body;
    bool read;            // a manifest at all
    std::string version;  // when read
    bool package;         // a package for this platform
  } rows[] = {
      {entry(R"({"url":"https://h/p.zip","signature":"c2ln"})"), true, "1.4.2", true},
      {R"({"version":"1.3"})", true, "1.3", false},
      {R"({"version":""})", true, "", false},
      {R"({"version":"1.3","extra":[1,2,{"a":null}]})", true, "1.3", false},
      {"\n {\"version\" : \"1.3\"} \t\r\n", true, "1.3", false},
      {R"({"version":"1.\u0033"})", true, "1.3", false},
      // Not a manifest.
      {"", false, "", false},
      {" ", false, "", false},
      {"garbage", false, "", false},
      {R"({"version":1.3})", false, "", false},
      {R"({"version":null})", false, "", false},
      {R"({"Version":"1.3"})", false, "", false},
      {R"(["1.3"])", false, "", false},
      {R"("1.3")", false, "", false},
      {"null", false, "", false},
      {R"({"version":"1.3"} x)", false, "", false},
      {R"({"version":"1.3"}{})", false, "", false},
      {R"({"version":"1.3",})", false, "", false},
      {R"({"version":'1.3'})", false, "", false},
      {R"({version:"1.3"})", false, "", false},
      {"{\"version\":\"1.3\"} // newest", false, "", false},
      {"/* newest */ {\"version\":\"1.3\"}", false, "", false},
      {"{\"version\":\"1.\xff\"}", false, "", false},  // not UTF-8
      {R"({"version":"1.3")", false, "", false},
      // A manifest, but no package for this platform.
      {R"({"version":"1.4.2","platforms":[]})", true, "1.4.2", false},
      {R"({"version":"1.4.2","platforms":{"darwin-universal":{"url":"https://h/p.zip","signature":"c2ln"}}})",
       true, "1.4.2", false},
      {entry(R"("https://h/p.zip")"), true, "1.4.2", false},
      {entry(R"({"url":"http://h/p.zip","signature":"c2ln"})"), true, "1.4.2", false},
      {entry(R"({"url":"HTTPS://h/p.zip","signature":"c2ln"})"), true, "1.4.2", false},
      {entry(R"({"url":" https://h/p.zip","signature":"c2ln"})"), true, "1.4.2", false},
      {entry(R"({"url":"https://h/p.zip"})"), true, "1.4.2", false},
      {entry(R"({"signature":"c2ln"})"), true, "1.4.2", false},
      {entry(R"({"url":"https://h/p.zip","signature":42})"), true, "1.4.2", false},
      {entry(R"({"url":["https://h/p.zip"],"signature":"c2ln"})"), true, "1.4.2", false},
      {entry(R"({"URL":"https://h/p.zip","signature":"c2ln"})"), true, "1.4.2", false},
  };
  for (auto& r : rows) {
    auto m = Updater::readManifest(r.body);
    // ASSERT ends the test here, because the checks below dereference the manifest.
    ASSERT_EQ(m.has_value(), r.read) << "body: " << r.body;
    // For a body that is rejected as expected, the version and package columns mean nothing.
    if (!m) continue;
    EXPECT_EQ(m->version, r.version) << "body: " << r.body;
    EXPECT_EQ(m->package.has_value(), r.package) << "body: " << r.body;
  }
}

// The url and signature must come through unchanged: the space is not escaped and the signature is
// not decoded. Key order, unknown fields and another platform's incomplete entry make no
// difference.
TEST(ReadManifest, PackageFieldsAsGiven) {
  auto m = Updater::readManifest(std::string(R"({"platforms":{")") + Updater::platformKey +
                                 R"(":{"signature":"MEUC+/==","url":"https://h:8443/a b/p.zip?x=1","more":1},)"
                                 R"("other":{"url":"https://x"}},"version":"2.0"})");
  ASSERT_TRUE(m && m->package);
  EXPECT_EQ(m->version, "2.0");
  EXPECT_EQ(m->package->url, "https://h:8443/a b/p.zip?x=1");
  EXPECT_EQ(m->package->signature, "MEUC+/==");
}

// The base address keeps its port and has no trailing slash, and a time of 0 is still written out.
TEST(ManifestUrl, TimeInDecimal) {
  EXPECT_EQ(Updater::manifestUrl("https://guncelleme.example", 1700000000),
            "https://guncelleme.example/orbeno-terminal/latest.json?t=1700000000");
  EXPECT_EQ(Updater::manifestUrl("https://h:8443", 0), "https://h:8443/orbeno-terminal/latest.json?t=0");
}

// The publisher's command gives the same verdicts; a leading "-" is a version, not an option.
TEST(NewerCommand, PrintsTheVerdict) {
  struct Row {
    std::string args, out;
  } rows[] = {
      {"1.2 1.2.0", "newer\n"},
      {"1.2.0 1.2", "not-newer\n"},
      {"1.2.3 1.3-beta", "ignored\n"},
      {"-1.2 0", "newer\n"},
      {"1.2 ''", "ignored\n"},  // no manifest to the check
      {"1.2 1.3.", "ignored\n"},
      {"1.2 01.3", "ignored\n"},
      {"1.2 1.3.00", "ignored\n"},
  };
  for (auto& r : rows) {
    std::string cmd = std::string(LV_TOOL) + " newer " + r.args;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(out, r.out) << cmd;
  }
}

}  // namespace
