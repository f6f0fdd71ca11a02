// A register page's print() in the real window and engine, printing to a CUPS server of the
// test's own whose queues keep each job as a file: in the kiosk straight to the chosen printer,
// or through the terminal's own small dialog when none was chosen; never GTK's print dialog with
// its file output there. Outside the kiosk the system's print dialog stays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/e2e/e2e.h"
#include "tests/support/cups.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

// A bill with its own text, and what the page sees around its print() calls.
constexpr char billPage[] =
    "<!doctype html><meta charset=utf-8><title>Adisyon</title>"
    "<style>body{font:24px sans-serif}</style><h1>Adisyon 4711</h1><p>Masa 12 Toplam 345,50</p>"
    "<script>window.before=0;window.after=0;window.printed=0;window.kept='masa-12';"
    "addEventListener('beforeprint',function(){window.before++;});"
    "addEventListener('afterprint',function(){window.after++;});"
    "window.printNow=function(){setTimeout(function(){print();window.printed++;},0);return true;};"
    "window.block=function(ms){setTimeout(function(){var e=Date.now()+ms;while(Date.now()<e){}},0);return true;};"
    "</script>";

constexpr char printDialog[] = "lumavesta-print";
constexpr char crashedLine[] = "içerik süreci çöktü";
constexpr char hungTitle[] = "Sayfa yanıt vermiyor";
constexpr char hungLine[] = "sayfa yanıt vermiyor";

// A person's click on the page behind a dialog, at its bottom left corner (where no dialog
// stands), and a key: the engine hands the page each of them, and learns from the page's silence
// that it does not answer.
void poke(Terminal& t) { clickAndKey(t.call("state")["xid"].get<unsigned long>(), 40, 700, "shift"); }

// The shown windows other than the terminal's own.
json others(Terminal& t) {
  json out = json::array();
  for (auto& w : t.call("windows"))
    if (!w["main"].get<bool>()) out.push_back(w);
  return out;
}

// The window of that name once it is shown; null when it never was.
json shown(Terminal& t, const std::string& name, std::chrono::seconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& w : others(t))
      if (w["name"] == name || w["type"] == name) return w;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// The queue's jobs once there are n (or more), waiting up to timeout; then a little longer, so a
// second job sent by mistake would be seen too.
std::vector<std::string> jobsAfter(const std::string& paper, size_t n, std::chrono::seconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (testcups::Cups::jobs(paper).size() < n && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(200ms);
  std::this_thread::sleep_for(2s);
  return testcups::Cups::jobs(paper);
}

// The text of a printed job (PDF), as a reader of the paper sees it.
std::string textOf(const std::string& job) {
  auto r = lvtest::run({"pdftotext", job, "-"});
  return r.exit == 0 ? r.out : "(pdftotext: " + r.err + ")";
}

class Print : public ::testing::Test {
 protected:
  Print() : work_(freshDir(::testing::UnitTest::GetInstance()->current_test_info()->name())), cups_(work_ + "/cups") {
    // A window manager places a dialog over its window, as on a desktop (the picture shows it so).
    if (!std::getenv("LV_WL_COMPOSITOR")) {
      wm_.emplace(std::vector<std::string>{"matchbox-window-manager", "-use_titlebar", "no"});
      std::this_thread::sleep_for(500ms);
    }
    server_.routes().Get("/public/pos/login.php", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(billPage, "text/html");
    });
    server_.start();
    data_ = work_ + "/data";
    std::filesystem::create_directories(data_ + "/Lumavesta");
    std::ofstream(serverOf(data_)) << server_.at();
  }
  // The printer chosen as support staff choose it: the tool, as the terminal's user.
  void choose(const std::string& printer) {
    auto r = lvtest::run({"env", "XDG_DATA_HOME=" + data_, cups_.env(), LV_TOOL, "printer", printer});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
  }
  std::unique_ptr<Terminal> start(bool kiosk) {
    std::vector<std::string> env = {cups_.env()};
    if (kiosk) env.push_back("LUMAVESTA_KIOSK=1");
    auto t = std::make_unique<Terminal>(data_, env);
    const std::string page = "http://" + server_.at() + "/public/pos/login.php";
    EXPECT_TRUE(t->until("location.href == '" + page + "' && document.readyState == 'complete'", 60s));
    return t;
  }
  std::string log() { return read(logOf(data_)); }

  std::optional<Child> wm_;
  std::string work_;
  testcups::Cups cups_;
  lvtest::Server server_;
  std::string data_;
};

// The chosen printer gets exactly one job with the bill's text, and no dialog of any kind opens.
TEST_F(Print, KioskPrintsToTheChosenPrinterWithoutADialog) {
  const std::string kasa = cups_.addQueue("Kasa_Yazici");
  const std::string other = cups_.addQueue("Mutfak");
  choose("Kasa_Yazici");
  auto t = start(true);
  ASSERT_EQ(t->js("printNow()"), true);
  // Each look for a window, while the page waits in print() and after it returned.
  bool dialog = false;
  for (int i = 0; i < 20; ++i) {
    dialog |= !others(*t).empty();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(dialog) << others(*t).dump();
  EXPECT_TRUE(t->until("window.printed == 1 && window.after == 1", 30s));
  auto jobs = jobsAfter(kasa, 1);
  ASSERT_EQ(jobs.size(), 1u) << cups_.log();
  EXPECT_NE(textOf(jobs[0]).find("Adisyon 4711"), std::string::npos) << textOf(jobs[0]);
  EXPECT_NE(textOf(jobs[0]).find("Toplam 345,50"), std::string::npos) << textOf(jobs[0]);
  EXPECT_TRUE(testcups::Cups::jobs(other).empty());
  EXPECT_TRUE(others(*t).empty()) << others(*t).dump();
  // What the page saw: one beforeprint and one afterprint, and its own state as it was.
  EXPECT_EQ(t->js("[window.before, window.after, window.printed, window.kept]"), json({1, 1, 1, "masa-12"}));
  EXPECT_NE(log().find("yazdırma: Kasa_Yazici, 1 kopya"), std::string::npos) << log();
}

// A quit right after a print loses nothing: the engine hands the job to CUPS after the page's
// print() has returned, and the terminal ends only once it has.
TEST_F(Print, AQuitRightAfterAPrintWaitsForIt) {
  const std::string kasa = cups_.addQueue("Kasa_Yazici");
  choose("Kasa_Yazici");
  auto t = start(true);
  ASSERT_EQ(t->js("printNow()"), true);
  ASSERT_TRUE(t->until("window.printed == 1", 30s));
  EXPECT_EQ(t->quit(), 0);
  auto jobs = jobsAfter(kasa, 1, 10s);
  ASSERT_EQ(jobs.size(), 1u) << log() << cups_.log();
  EXPECT_NE(textOf(jobs[0]).find("Adisyon 4711"), std::string::npos) << textOf(jobs[0]);
}

// A chosen printer that CUPS no longer has: nothing is printed, the person is told in Turkish, the
// log says why, and the page goes on.
TEST_F(Print, KioskSaysWhenTheChosenPrinterIsGone) {
  cups_.addQueue("Kasa_Yazici");
  choose("Kasa_Yazici");
  cups_.run({"lpadmin", "-h", cups_.server(), "-x", "Kasa_Yazici"});
  auto t = start(true);
  ASSERT_EQ(t->js("printNow()"), true);
  EXPECT_TRUE(t->until("window.printed == 1", 30s));
  json notice;
  for (int i = 0; i < 300 && notice.empty(); ++i) {
    notice = t->call("dialogs");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(notice.size(), 1u) << t->call("windows").dump();
  EXPECT_EQ(notice[0]["title"], "Lumavesta");
  EXPECT_EQ(notice[0]["text"],
            "Yazdırılamadı: Kasa_Yazici yazıcısına ulaşılamadı. Yazıcı açık ve bu bilgisayara bağlı mı?");
  EXPECT_NE(log().find("yazdırma olmadı: Kasa_Yazici ("), std::string::npos) << log();
  t->call("respond 0");
  EXPECT_EQ(t->js("window.kept"), "masa-12");
}

// With no printer chosen, the terminal's own dialog: the machine's printers, copies, "Yazdır" and
// "Vazgeç", nothing that leads to a file. "Yazdır" sends one job to the printer tapped; "Vazgeç"
// sends none; the page goes on either way.
TEST_F(Print, KioskAsksWithItsOwnDialogWhenNoPrinterIsChosen) {
  const std::string kasa = cups_.addQueue("Kasa_Yazici");
  const std::string mutfak = cups_.addQueue("Mutfak");
  auto t = start(true);
  ASSERT_EQ(t->js("printNow()"), true);
  json d = shown(*t, printDialog);
  ASSERT_FALSE(d.is_null()) << t->call("windows").dump();
  EXPECT_EQ(others(*t).size(), 1u) << others(*t).dump();
  EXPECT_EQ(d["buttons"], json({"Kasa_Yazici", "Mutfak", "−", "+", "Vazgeç", "Yazdır"})) << d.dump();
  picture("print-dialog-kiosk.png");
  t->call("click Mutfak");
  t->call("click +");
  t->call("click Yazdır");
  EXPECT_TRUE(t->until("window.printed == 1 && window.after == 1", 30s));
  auto jobs = jobsAfter(mutfak, 1);
  ASSERT_EQ(jobs.size(), 1u) << cups_.log();
  EXPECT_NE(textOf(jobs[0]).find("Adisyon 4711"), std::string::npos) << textOf(jobs[0]);
  EXPECT_TRUE(testcups::Cups::jobs(kasa).empty());
  EXPECT_TRUE(others(*t).empty()) << others(*t).dump();
  EXPECT_NE(log().find("yazdırma: Mutfak, 2 kopya"), std::string::npos) << log();

  // Cancelled: no job; the page's print() returns, and the engine tells the page of nothing (it
  // sends beforeprint and afterprint around the pages it lays out for printing, and there are none).
  ASSERT_EQ(t->js("printNow()"), true);
  ASSERT_FALSE(shown(*t, printDialog).is_null());
  t->call("click Vazgeç");
  EXPECT_TRUE(t->until("window.printed == 2", 30s)) << t->call("windows").dump();
  EXPECT_EQ(t->js("[window.before, window.after]"), json({1, 1}));
  EXPECT_TRUE(others(*t).empty()) << others(*t).dump();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(testcups::Cups::jobs(mutfak).size(), 1u);
  EXPECT_TRUE(testcups::Cups::jobs(kasa).empty());
  EXPECT_EQ(t->js("window.kept"), "masa-12");
}

// A machine with no printer at all: the dialog says so and offers no "Yazdır" to tap, only "Vazgeç".
TEST_F(Print, KioskWithoutPrintersOffersOnlyCancel) {
  auto t = start(true);
  ASSERT_EQ(t->js("printNow()"), true);
  json d = shown(*t, printDialog);
  ASSERT_FALSE(d.is_null()) << t->call("windows").dump();
  EXPECT_EQ(d["buttons"], json({"−", "+", "Vazgeç", "Yazdır"})) << d.dump();
  EXPECT_THROW(t->call("click Yazdır"), std::runtime_error) << "not tappable";
  t->call("click Vazgeç");
  EXPECT_TRUE(t->until("window.printed == 1", 30s));
  EXPECT_TRUE(others(*t).empty()) << others(*t).dump();
}

// A person who takes their time: a print dialog stands for 30 s while the page waits in its
// print(), and someone taps at the page behind it meanwhile. The page is never offered for
// reload nor ended: it is still the same page afterwards, with what it held, not reloaded behind
// the dialog: the terminal's own in the kiosk, the system's outside it. Outside the kiosk the
// engine hands the page those taps and finds its process not answering within seconds, so the
// hang watch is put to the test; the kiosk's dialog is modal, so there the taps never reach the
// page and the engine has nothing to find silent (the figure says which).
TEST_F(Print, ADialogLeftOpenDoesNotEndThePage) {
  const std::string kasa = cups_.addQueue("Kasa_Yazici");
  for (bool kiosk : {true, false}) {
    SCOPED_TRACE(kiosk ? "kiosk" : "desktop");
    auto t = start(kiosk);
    ASSERT_EQ(t->js("window.kept = 'siparis-yarim'; printNow()"), true);
    const char* dialog = kiosk ? printDialog : "GtkPrintUnixDialog";
    ASSERT_FALSE(shown(*t, dialog).is_null());
    int silent = 0, offered = 0, pokes = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      ASSERT_NO_FATAL_FAILURE(poke(*t));
      ++pokes;
      silent += !t->call("state")["responsive"].get<bool>();
      for (auto& w : others(*t)) offered += w["title"] == hungTitle;
      std::this_thread::sleep_for(1s);
    }
    std::printf("[ figures  ] %s: the engine found the page silent at %d of %d taps behind the dialog\n",
                kiosk ? "kiosk" : "desktop", silent, pokes);
    if (!kiosk) {
      EXPECT_GT(silent, 0) << "the engine never found the waiting page silent: the watch was not tested";
    }
    EXPECT_EQ(offered, 0) << "the page waiting in print() was offered for reload";
    ASSERT_FALSE(shown(*t, dialog, 1s).is_null()) << "the dialog is still there";
    if (kiosk)
      t->call("click Yazdır");
    else
      t->call("dismiss");
    EXPECT_TRUE(t->until("window.printed == 1", 30s));
    EXPECT_EQ(t->js("window.kept"), "siparis-yarim");
    EXPECT_EQ(log().find(crashedLine), std::string::npos) << log();
    EXPECT_EQ(log().find(hungLine), std::string::npos) << log();
    // The engine hands the job to CUPS after the page's print() has returned: the terminal
    // quits only once it is there, as a person would see the paper come out first.
    if (kiosk) {
      EXPECT_EQ(jobsAfter(kasa, 1).size(), 1u) << cups_.log();
    }
    EXPECT_EQ(t->quit(), 0);
  }
  EXPECT_EQ(testcups::Cups::jobs(kasa).size(), 1u) << "the desktop's dismissed dialog printed nothing";
}

// A print is over, whichever way it ended: printed, cancelled, failed. The page that stops
// answering afterwards by itself (a script that never returns) gets the hang choice as any page
// does; a print that still counted as waiting for the person would keep it from ever coming. In
// the kiosk the choice's buttons are large enough for a finger.
TEST_F(Print, PrintThenHangTheChoiceStillComes) {
  struct Case {
    const char* name;
    bool kiosk;
    const char* chosen;  // the kiosk's printer, "" for none
    const char* answer;  // what the person does in the dialog ("dismiss": closes it), "" when none comes
    bool gone;           // the chosen printer is gone from CUPS: the print fails
    const char* after;   // what the page then holds, as a condition
    size_t jobs;         // the jobs it sends
  };
  const Case cases[] = {
      {"kiosk, printed to the chosen printer", true, "Kasa_Yazici", "", false, "window.after == 1", 1},
      {"kiosk, printed from its dialog", true, "", "Yazdır", false, "window.after == 1", 1},
      {"kiosk, cancelled in its dialog", true, "", "Vazgeç", false, "window.after == 0", 0},
      {"desktop, the system dialog closed", false, "", "dismiss", false, "window.after == 0", 0},
      {"kiosk, the chosen printer is gone", true, "Kasa_Yazici", "", true, "window.after == 0", 0},
  };
  const std::string kasa = cups_.addQueue("Kasa_Yazici");
  size_t jobs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_ + "/Lumavesta/printer.txt");
    if (*c.chosen) choose(c.chosen);
    if (c.gone) cups_.run({"lpadmin", "-h", cups_.server(), "-x", c.chosen});
    jobs += c.jobs;
    auto t = start(c.kiosk);
    ASSERT_EQ(t->js("printNow()"), true);
    if (std::string(c.answer) == "dismiss") {
      ASSERT_FALSE(shown(*t, "GtkPrintUnixDialog").is_null());
      t->call("dismiss");
    } else if (*c.answer) {
      ASSERT_FALSE(shown(*t, printDialog).is_null());
      t->call(std::string("click ") + c.answer);
    }
    ASSERT_TRUE(t->until("window.printed == 1 && " + std::string(c.after), 30s)) << t->call("windows").dump();
    if (c.gone) {
      json notice;
      for (int i = 0; i < 300 && notice.empty(); ++i, std::this_thread::sleep_for(100ms)) notice = t->call("dialogs");
      ASSERT_EQ(notice.size(), 1u) << "no notice of the failed print";
      t->call("respond 0");
    }
    for (int i = 0; i < 50 && !others(*t).empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(others(*t), json::array()) << "a window stayed after the print";

    // The page stops answering by itself, and someone taps at it.
    ASSERT_EQ(t->js("block(60000)"), true);
    std::this_thread::sleep_for(1s);
    const auto start = std::chrono::steady_clock::now();
    json choice;
    while (choice.is_null() && std::chrono::steady_clock::now() - start < 30s) {
      ASSERT_NO_FATAL_FAILURE(poke(*t));
      std::this_thread::sleep_for(1s);
      for (auto& d : t->call("dialogs"))
        if (d["title"] == hungTitle) choice = d;
    }
    ASSERT_FALSE(choice.is_null()) << "no hang choice after the print: it still counts as waiting for the person";
    std::printf("[ figures  ] %s: the choice after %.1f s of taps\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(choice["buttons"], json({"Bekle", "Yeniden Yükle"}));
    if (c.kiosk) {
      int height = choice["buttonHeight"].get<int>();
      for (int i = 0; i < 20 && height == 0; ++i, std::this_thread::sleep_for(100ms))  // laid out a frame later
        height = t->call("dialogs")[0]["buttonHeight"].get<int>();
      EXPECT_GE(height, 44) << "the kiosk's choice is too small for a finger";
      std::printf("[ figures  ] kiosk hang choice: buttons %d px high\n", height);
    }
    t->call("respond 1");  // Yeniden Yükle: the page comes afresh
    EXPECT_TRUE(t->until("document.readyState == 'complete' && window.printed === 0", 30s));
    EXPECT_EQ(t->quit(), 0);
  }
  EXPECT_EQ(jobsAfter(kasa, jobs).size(), jobs) << cups_.log();
}

// Outside the kiosk the engine's own (the system's) print dialog comes, as in any browser; closed
// without printing, nothing is printed and the page goes on.
TEST_F(Print, OutsideTheKioskTheSystemDialogStays) {
  const std::string kasa = cups_.addQueue("Kasa_Yazici");
  choose("Kasa_Yazici");  // a kiosk's choice means nothing here
  auto t = start(false);
  ASSERT_EQ(t->js("printNow()"), true);
  json d = shown(*t, "GtkPrintUnixDialog");
  ASSERT_FALSE(d.is_null()) << t->call("windows").dump();
  t->call("dismiss");
  EXPECT_TRUE(t->until("window.printed == 1", 30s)) << t->call("windows").dump();
  EXPECT_EQ(t->js("[window.before, window.after]"), json({0, 0})) << "nothing laid out for printing";
  EXPECT_TRUE(others(*t).empty()) << others(*t).dump();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(testcups::Cups::jobs(kasa).empty());
}

}  // namespace
}  // namespace e2e
