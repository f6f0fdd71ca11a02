// The view menu's page entries: zoom steps and the kept level, reload, and the on-screen
// keyboard's kept on or off.
#include <filesystem>

#include "core/files.h"
#include "fixture.h"

namespace {

class ViewMenu : public ShellTest {
 protected:
  // The base SetUp runs first; then both kept choices are removed, so each test begins without a
  // saved level or keyboard choice. Removing a file that does not exist is not an error.
  void SetUp() override {
    ShellTest::SetUp();
    std::filesystem::remove(Term::zoomFile());
    std::filesystem::remove(Term::keyboardFile());
  }
  // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
  // statement, so the text is on disk before the next read.
  static void writeZoom(const std::string& text) {
    std::ofstream(Term::zoomFile(), std::ios::binary | std::ios::trunc) << text;
  }
  // Files in the data folder other than the log and the server file: drafts left behind.
  static std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(T::dir())) {
      auto name = e.path().filename().string();
      if (name != "garson-log.txt" && name != "server.txt" && name != "zoom.txt" && name != "keyboard.txt")
        out.push_back(name);
    }
    return out;
  }
};

TEST_F(ViewMenu, Steps) {
  struct Row {
    int from, step, to;
  } rows[] = {
      {100, +1, 110}, {110, +1, 125}, {250, +1, 300}, {300, +1, 300}, {100, -1, 90}, {67, -1, 50},
      {50, -1, 50},   {175, 0, 100},  {50, 0, 100},   {130, +1, 150}, {130, -1, 125}, {55, -1, 50},
  };
  // A level between two steps moves to the nearest step in the chosen direction: 130 goes up to
  // 150 and down to 125. The ends, 50 and 300, stay where they are, and step 0 gives 100 from
  // anywhere.
  for (auto& r : rows)
    EXPECT_EQ(Term::zoomStep(r.from, r.step), r.to) << r.from << " step " << r.step;
}

TEST_F(ViewMenu, SavedLevel) {
  struct Row {
    std::optional<std::string> file;
    int level;
  } rows[] = {
      {std::nullopt, 100}, {"", 100},    {"125", 125}, {"125\n", 125}, {"300", 300}, {"50", 50},
      {"49", 100},         {"301", 100}, {"130", 130}, {"abc", 100},   {"12x", 100}, {"-110", 100},
      {" 110", 100},       {"99999999999999999999", 100},
  };
  // Whole numbers from 50 to 300 are accepted, both ends included, even when they are no step of
  // the menu, such as 130. A trailing newline is allowed; a leading space, a sign, trailing
  // letters or a number too large to hold gives 100.
  for (auto& r : rows) {
    std::filesystem::remove(Term::zoomFile());
    if (r.file) writeZoom(*r.file);
    EXPECT_EQ(Term::readZoom(), r.level) << r.file.value_or("(none)");
  }
}

TEST_F(ViewMenu, StepsAreAppliedAndKept) {
  term.started();
  EXPECT_TRUE(host.zooms.empty()) << "the actual size needs no setting";
  term.zoom(+1);
  term.zoom(+1);
  EXPECT_EQ(host.zooms, (std::vector<double>{1.10, 1.25}));
  EXPECT_EQ(readFile(Term::zoomFile()), "125");
  // Seven of these calls lead from 125 down to 50; the other thirteen change nothing and must not
  // reach the host, hence 2 + 7 settings in all.
  for (int i = 0; i < 20; ++i) term.zoom(-1);
  EXPECT_EQ(host.zooms.back(), 0.5);
  EXPECT_EQ(host.zooms.size(), 2u + 7u) << "nothing more at the smallest level";
  EXPECT_EQ(readFile(Term::zoomFile()), "50");
  term.zoom(0);
  EXPECT_EQ(host.zooms.back(), 1.0);
  // Going back to the actual size writes 100 to the file rather than removing it.
  EXPECT_EQ(readFile(Term::zoomFile()), "100");
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(logLines().size(), 1u) << "the start line only";
}

TEST_F(ViewMenu, KeptLevelAppliesAtStartBeforeTheFirstPage) {
  writeZoom("150");
  term.started();
  EXPECT_EQ(host.calls, (std::vector<std::string>{"buildMenu", "createWindow", "present", "setZoom 1.500000",
                                                  "loadHtml", "startUpdater"}));
  // The step counts from the level read at start: 150 goes to 175, where a terminal still at 100
  // would have written 110.
  term.zoom(+1);
  EXPECT_EQ(readFile(Term::zoomFile()), "175");
}

TEST_F(ViewMenu, SavedKeyboard) {
  struct Row {
    std::optional<std::string> file;
    // Empty means no usable choice, which is different from off. Only a single 1 or 0 counts, with
    // or without a line ending.
    std::optional<bool> on;
  } rows[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"1", true},         {"0", false},
      {"1\n", true},                {"0\r\n", false},  {"2", std::nullopt}, {"on", std::nullopt},
      {" 1", std::nullopt},         {"10", std::nullopt},
  };
  for (auto& r : rows) {
    std::filesystem::remove(Term::keyboardFile());
    if (r.file) std::ofstream(Term::keyboardFile(), std::ios::binary | std::ios::trunc) << *r.file;
    EXPECT_EQ(Term::readKeyboard(), r.on) << r.file.value_or("(none)");
  }
}

TEST_F(ViewMenu, KeyboardChoiceIsAppliedKeptAndGivenAtStart) {
  term.started();
  EXPECT_TRUE(host.keyboards.empty()) << "without a choice the host decides";
  term.keyboard(true);
  EXPECT_EQ(readFile(Term::keyboardFile()), "1");
  term.keyboard(false);
  EXPECT_EQ(readFile(Term::keyboardFile()), "0");
  EXPECT_EQ(host.keyboards, (std::vector<bool>{true, false}));
  EXPECT_TRUE(strays().empty());

  // A new terminal and host per value, as after a restart. The file is written after the terminal
  // is built, when it still holds 0 from before, so the round with 1 also shows that the choice is
  // not read in the constructor. The updater's start is not recorded in this host's list, which
  // therefore ends at loadHtml.
  for (const char* kept : {"0", "1"}) {
    FakeHost again;
    Term next(again, deps());
    std::ofstream(Term::keyboardFile(), std::ios::binary | std::ios::trunc) << kept;
    next.started();
    const std::string call = std::string("setKeyboard ") + (kept[0] == '1' ? "on" : "off");
    EXPECT_EQ(again.calls, (std::vector<std::string>{"buildMenu", "createWindow", "present", call, "loadHtml"}));
  }
}

TEST_F(ViewMenu, ReloadFillsTheSetupPageAgainOrReloadsTheServerPage) {
  term.showSetup(std::string("10.0.0.5:8095"), std::nullopt);
  // While the setup page is shown, a reload loads its HTML again with the same address and leaves
  // the host's own reload alone.
  term.reloadPage();
  ASSERT_EQ(host.htmls.size(), 2u);
  EXPECT_EQ(host.htmls[1], host.htmls[0]);
  EXPECT_EQ(host.reloads, 0);
  // Loading a server page in the same view ends the setup state, so the next reload goes to the
  // host and adds no HTML.
  term.newWindow("https://firma.orbeno.cloud/public/garson/index.php");
  term.reloadPage();
  EXPECT_EQ(host.reloads, 1);
  EXPECT_EQ(host.htmls.size(), 2u);
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
