// The shell's trust rules and crash policy, from their inputs alone.
#include <gtest/gtest.h>

#include <set>

#include "shell/guard.h"

namespace {

using guard::Asker;
using guard::CrashLimit;
using namespace std::chrono_literals;

// Upper-case digits fail as well as non-hex ones, which matters because obeyed() compares
// case-sensitively. With 16^32 possible values a repeat among 200 draws is practically impossible
// from a working random source, so the set cannot make this test flaky.
TEST(Guard, FreshSecretsAreLongRandomAndHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string s = guard::freshSecret();
    // Ends the test at the first wrong length, so a source that yields nothing is reported once
    // and not 200 times.
    ASSERT_EQ(s.size(), 32u) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u) << "a secret came twice";
}

// Each near miss breaks the match in one way: last digit, letter case, a trailing space, one digit
// short, the secret doubled. A prefix or case-blind comparison would let some of them through. Two
// empty secrets are equal and still refused, so equality alone is not the rule.
TEST(Guard, OnlyThePagesOwnSecretIsObeyed) {
  const std::string page = "5f0c8e2a9b7d4c1e3a6f8b0d2c4e6a8b";
  struct Row {
    std::string pageSecret, messageSecret;
    bool obeyed;
  } rows[] = {
      {page, page, true},
      {page, "", false},
      {page, "5f0c8e2a9b7d4c1e3a6f8b0d2c4e6a8c", false},
      {page, "5F0C8E2A9B7D4C1E3A6F8B0D2C4E6A8B", false},
      {page, page + " ", false},
      {page, page.substr(0, 31), false},
      {page, page + page, false},
      {"", "", false},  // no setup page shown, or one without a secret: nothing is obeyed
      {"", page, false},
  };
  for (auto& r : rows)
    EXPECT_EQ(guard::obeyed(r.pageSecret, r.messageSecret), r.obeyed)
        << "page [" << r.pageSecret << "] message [" << r.messageSecret << "]";
}

// The asker carries the secret and the commit count from the moment of asking, and both must still
// hold. With the count at 5 against the asker's 4 the reply is dropped although the secret is
// still s1; the secret alone would miss that. As with messages, two empty secrets never match.
TEST(Guard, RepliesGoOnlyToThePageThatAsked) {
  struct Row {
    std::string what, pageSecret;
    std::uint64_t commits;
    Asker asker;
    bool answered;
  } rows[] = {
      {"the same page, nothing committed since", "s1", 4, {"s1", 4}, true},
      {"another document committed since", "s1", 5, {"s1", 4}, false},
      {"the setup page shown anew", "s2", 4, {"s1", 4}, false},
      {"the setup page shown anew and committed", "s2", 5, {"s1", 4}, false},
      {"no setup page any more", "", 4, {"s1", 4}, false},
      {"an asker without a secret", "", 4, {"", 4}, false},
  };
  for (auto& r : rows) EXPECT_EQ(guard::answerable(r.pageSecret, r.commits, r.asker), r.answered) << r.what;
}

// The scheme counts in either case but must be complete up to both slashes, so httpx: and
// blob:http:/ fail. A blob: address is judged by the origin inside it. Nothing is trimmed or
// resolved first: a leading space or a relative path is refused.
TEST(Guard, NewWindowsOpenOnlyWebAddressesAndThePagesOwnDocuments) {
  struct Row {
    std::string url;
    bool opens;
  } rows[] = {
      {"http://10.0.0.5:8095/public/pos/rapor.php?x=1", true},
      {"https://firma.orbeno.cloud/public/garson/index.php", true},
      {"HTTPS://firma.orbeno.cloud/", true},
      {"Http://10.0.0.5/", true},
      {"javascript:window.webkit.messageHandlers.terminal.postMessage({cmd:'bul'})", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"about:srcdoc", false},
      {"blob:http://10.0.0.5:8095/0b5e2f9c-1d7a-4f3e-9a61-2c8d5e7f4b10", true},  // a receipt the page made
      {"BLOB:https://firma.orbeno.cloud/2f9c", true},
      {"blob:null/2f9c", false},  // made by a page without an origin
      {"blob:javascript:alert(1)", false},
      {"blob:data:text/html,x", false},
      {"blob:http:/10.0.0.5/2f9c", false},
      {"blob:", false},
      {"ftp://10.0.0.5/", false},
      {"httpx://10.0.0.5/", false},
      {" http://10.0.0.5/", false},
      {"//10.0.0.5/x", false},
      {"/public/pos/x", false},
      {"", false},
  };
  for (auto& r : rows) EXPECT_EQ(guard::opensInView(r.url), r.opens) << r.url;
}

// A crash is refused when it is the third of the same page in under 60 s. Crashes at 0, 30 and 60
// pass because the first is then exactly 60 s old; at 59 it still counts. A change of page drops
// the history, so a, a, b, a, a passes although four crashes of a lie within 4 s.
TEST(Guard, CrashLimit) {
  // Each row is one run of crashes: (page, seconds since the first) and whether each may be
  // reloaded.
  struct Crash {
    std::string page;
    // Seconds after start; they never fall within a row.
    int at;
    bool allowed;
  };
  struct Row {
    std::string what;
    std::vector<Crash> crashes;
  } rows[] = {
      {"the third within 60 s stops", {{"a", 0, true}, {"a", 10, true}, {"a", 20, false}}},
      {"and every later one", {{"a", 0, true}, {"a", 1, true}, {"a", 2, false}, {"a", 3, false}}},
      {"at once", {{"a", 0, true}, {"a", 0, true}, {"a", 0, false}}},
      {"spread out", {{"a", 0, true}, {"a", 40, true}, {"a", 80, true}, {"a", 120, true}}},
      {"the first has just left the window", {{"a", 0, true}, {"a", 30, true}, {"a", 60, true}}},
      {"just inside the window", {{"a", 0, true}, {"a", 30, true}, {"a", 59, false}}},
      {"another page counts afresh", {{"a", 0, true}, {"a", 1, true}, {"b", 2, true}, {"b", 3, true}, {"b", 4, false}}},
      {"and going back does too", {{"a", 0, true}, {"a", 1, true}, {"b", 2, true}, {"a", 3, true}, {"a", 4, true}}},
      {"the setup page is one page", {{"", 0, true}, {"", 5, true}, {"", 6, false}}},
  };
  // A fixed time keeps the test from waiting. It lies 1000 s past the epoch, far beyond the 60 s
  // window, so a default-constructed time point could not pass for a recent crash.
  const auto start = CrashLimit::Clock::time_point{} + 1000s;
  for (auto& r : rows) {
    // The limit remembers crashes between calls, so each row needs its own and feeds it in order.
    CrashLimit limit;
    for (size_t i = 0; i < r.crashes.size(); ++i) {
      const Crash& c = r.crashes[i];
      EXPECT_EQ(limit.allow(c.page, start + std::chrono::seconds(c.at)), c.allowed) << r.what << ", crash " << i + 1;
    }
  }
}

}  // namespace
