/*
 * Feeds the terminal the events a web view reports (failed loads, new windows, page dialogs) and
 * checks what it asks of the fake host. Dialogs are answered in two steps: the host keeps the
 * request with its callback, and the test calls that callback later to play the user's choice.
 */
#include "fixture.h"

namespace {

using View = ShellTest;

TEST_F(View, LoadFailures) {
  const std::string url = "http://192.168.1.10:8095/public/pos/login.php";
  struct Row {
    int code;
    std::optional<std::string> saved;
    bool handled;
  } rows[] = {
      {FakeHost::engineCodes.cancelled, "192.168.1.10:8095", false},
      {FakeHost::engineCodes.interrupted, "192.168.1.10:8095", false},
      {FakeHost::engineCodes.timedOut, "192.168.1.10:8095", true},
      {-999, "192.168.1.10:8095", true},  // another engine's cancel code is a failure here
      {0, std::nullopt, true},
      {1, "firma.orbeno.cloud", true},
  };
  for (auto& r : rows) {
    SetUp();
    if (r.saved) writeServerFile(*r.saved + "\n");
    // Recorded calls and pages are cleared for each row, because the checks below expect none or
    // exactly one.
    host.calls.clear();
    host.htmls.clear();
    host.current = url;
    term.loadFailed(r.code, "Bağlantı reddedildi");
    const std::string input = "code " + std::to_string(r.code);
    if (!r.handled) {
      EXPECT_TRUE(host.calls.empty()) << input;
      EXPECT_TRUE(logLines().empty()) << input;
      continue;
    }
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"sayfa açılamadı: " + std::to_string(r.code) + " Bağlantı reddedildi (" + url + ")"})
        << input;
    ASSERT_EQ(host.htmls.size(), 1u) << input;
    EXPECT_EQ(host.htmls[0], page(r.saved.value_or(""), Term::loadFailedText)) << input;
  }
}

TEST_F(View, LoadFailureWithNothingLoaded) {
  // With no current address the log line keeps its parentheses, empty.
  host.current.clear();
  term.failed(7, "x");
  EXPECT_EQ(logLines(), std::vector<std::string>{"sayfa açılamadı: 7 x ()"});
}

TEST_F(View, NewWindowOpensInTheSameView) {
  // An empty address is dropped without a call to the host; any query string in a real one is
  // passed on unchanged.
  term.newWindow("");
  EXPECT_TRUE(host.calls.empty());
  term.newWindow("https://firma.orbeno.cloud/public/garson/rapor.php?x=1");
  EXPECT_EQ(host.calls,
            std::vector<std::string>{"loadUrl https://firma.orbeno.cloud/public/garson/rapor.php?x=1 60"});
  EXPECT_TRUE(logLines().empty());
}

TEST_F(View, Alert) {
  int done = 0;
  term.alert("Sipariş \"3\" gönderildi", [&done] { ++done; });
  ASSERT_EQ(host.dialogs.size(), 1u);
  EXPECT_EQ(host.dialogs[0].title, "Lumavesta");
  EXPECT_EQ(host.dialogs[0].text, "Sipariş \"3\" gönderildi");
  EXPECT_EQ(host.dialogs[0].buttons, std::vector<std::string>{"Tamam"});
  EXPECT_EQ(done, 0) << "the page waits until the dialog is closed";
  host.dialogs[0].done(0);
  EXPECT_EQ(done, 1);
}

// A prompt: the terminal's dialog with the page's text and value; the field's text only for
// the first button.
TEST_F(View, PromptGivesTheTextOnlyForTheFirstButton) {
  for (int button : {0, 1, -1}) {
    // The outer optional tells whether the callback ran, the inner one what it was given, so a
    // cancelled prompt differs from one still open.
    std::optional<std::optional<std::string>> got;
    term.prompt("Kaç kişi?", "2", [&got](std::optional<std::string> v) { got = v; });
    ASSERT_EQ(host.asks.size(), 1u);
    EXPECT_EQ(host.asks[0].title, "Lumavesta");
    EXPECT_EQ(host.asks[0].text, "Kaç kişi?");
    EXPECT_EQ(host.asks[0].value, "2");
    EXPECT_EQ(host.asks[0].buttons, (std::vector<std::string>{"Tamam", "Vazgeç"}));
    EXPECT_FALSE(got) << "the page waits until the dialog is closed";
    // The typed text is handed over with every button, so it is the terminal that must drop it for
    // 1 and -1.
    host.asks[0].done(button, "4 çocuk");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, button == 0 ? std::optional<std::string>("4 çocuk") : std::nullopt) << button;
    host.asks.clear();
  }
}

TEST_F(View, ConfirmIsTrueOnlyForTheFirstButton) {
  struct Row {
    int button;
    bool answer;
  } rows[] = {{0, true}, {1, false}, {-1, false}};
  for (auto& r : rows) {
    host.dialogs.clear();
    // Left empty until the callback runs; an answer that never came would therefore not pass as
    // false in the last check.
    std::optional<bool> answer;
    term.confirm("Masa kapatılsın mı?", [&answer](bool yes) { answer = yes; });
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(host.dialogs[0].title, "Lumavesta");
    EXPECT_EQ(host.dialogs[0].text, "Masa kapatılsın mı?");
    EXPECT_EQ(host.dialogs[0].buttons, (std::vector<std::string>{"Tamam", "Vazgeç"}));
    EXPECT_FALSE(answer);
    host.dialogs[0].done(r.button);
    EXPECT_EQ(answer, r.answer) << "button " << r.button;
  }
}

}  // namespace
