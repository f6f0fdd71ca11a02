/*
 * Drives a terminal against a fake host that records what it is asked to do, then compares calls,
 * pages and log lines with exact expected values. The server file is the input: started() and
 * setup() read it, and its address decides which page is loaded or filled in.
 */
#include "core/files.h"
#include "fixture.h"

namespace {

using Start = ShellTest;

TEST_F(Start, OrderAndLogLines) {
  const std::string version = T::version();
  struct Row {
    std::optional<std::string> serverFile;
    std::vector<std::string> calls;
    std::vector<std::string> log;
    std::optional<std::string> html;  // the setup page shown, if any
  } rows[] = {
      {std::nullopt,
       {"buildMenu", "createWindow", "present", "loadHtml", "startUpdater"},
       {"Lumavesta " + version + " başlıyor"},
       page("", "")},
      {"  192.168.1.10:8095\n",
       {"buildMenu", "createWindow", "present", "loadUrl http://192.168.1.10:8095/public/pos/login.php 60",
        "startUpdater"},
       {"Lumavesta " + version + " başlıyor", "kayıtlı adres: 192.168.1.10:8095"},
       std::nullopt},
      {"firma.orbeno.cloud",
       {"buildMenu", "createWindow", "present", "loadUrl https://firma.orbeno.cloud/public/garson/index.php 60",
        "startUpdater"},
       {"Lumavesta " + version + " başlıyor", "kayıtlı adres: firma.orbeno.cloud"},
       std::nullopt},
      // A hand-edited address that forms no URL: like a server that cannot be reached.
      {"ka sa.firma",
       {"buildMenu", "createWindow", "present", "loadHtml", "startUpdater"},
       {"Lumavesta " + version + " başlıyor", "kayıtlı adres: ka sa.firma"},
       page("ka sa.firma", Term::loadFailedText)},
  };
  for (auto& r : rows) {
    SetUp();  // a fresh server file and log position per row
    if (r.serverFile) writeServerFile(*r.serverFile);
    FakeHost h;
    Term::Deps d = deps();
    // The updater is started through Deps, not through the host, so it is written into the same
    // list by hand; that lets one comparison cover its place after the page load. h is declared
    // before t because both the terminal and this lambda refer to it.
    d.startUpdater = [&h] { h.calls.push_back("startUpdater"); };
    Term t(h, d);
    t.started();
    const std::string input = r.serverFile.value_or("(none)");
    EXPECT_EQ(h.calls, r.calls) << "server file: " << input;
    EXPECT_EQ(logLines(), r.log) << "server file: " << input;
    if (r.html) {
      ASSERT_EQ(h.htmls.size(), 1u) << "server file: " << input;
      EXPECT_EQ(h.htmls[0], *r.html) << "server file: " << input;
    }
  }
}

TEST_F(Start, WindowAndView) {
  term.started();
  EXPECT_EQ(host.userAgentApp, "LumavestaTerminal");
  EXPECT_EQ(host.version, T::version());
  EXPECT_EQ(host.userScript, Term::hardeningJs);
}

TEST(HardeningJs, ExactText) {
  const std::string_view s = Term::hardeningJs;
  EXPECT_EQ(s.size(), 217u);
  const size_t nl = s.find('\n');
  // Stops here when there is no newline, since npos + 1 would wrap to 0 and compare the whole
  // text.
  ASSERT_NE(nl, std::string_view::npos);
  EXPECT_EQ(s.substr(0, nl), "(function(){var stop=function(e){e.preventDefault();return false;};");
  EXPECT_EQ(s.substr(nl + 1),
            "document.addEventListener('contextmenu',stop,true);document.addEventListener('dragstart',stop,true);"
            "document.addEventListener('drop',stop,true);})();");
}

TEST_F(Start, SetupShowsTheSavedAddressWithoutError) {
  term.setup();
  // Written between two setup() calls on one terminal, so the second page proves the file is read
  // again each time.
  writeServerFile("10.0.0.5:8095\n");
  term.setup();
  ASSERT_EQ(host.htmls.size(), 2u);
  EXPECT_EQ(host.htmls[0], page("", ""));
  EXPECT_EQ(host.htmls[1], page("10.0.0.5:8095", ""));
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(readFile(T::serverFile()), "10.0.0.5:8095\n");  // untouched until a connect succeeds
}

TEST_F(Start, ReopenPresentsTheWindow) {
  term.reopen();
  EXPECT_EQ(host.calls, std::vector<std::string>{"present"});
}

}  // namespace
