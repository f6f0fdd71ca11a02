// A register's pages as an ordinary person meets them, in the real engine with real clicks
// (xdotool, through the X server): a page that stops answering for a while, one blocked by a
// register that answers late, one busy at its start, a file input, a download, a PDF shown, and
// the kiosk's menu bar under a finger.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/sanitizers.h"
#include "tests/e2e/e2e.h"
#include "tests/support/servers.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char hungTitle[] = "Sayfa yanıt vermiyor";

// A person's click somewhere on the page: the engine hears of a page that no longer answers
// only when it has something to hand it.
void poke(Terminal& t) { clickAndKey(t.call("state")["xid"].get<unsigned long>(), 500, 500, "shift"); }

// The title of the open message dialog; empty when none stands.
std::string dialogTitle(Terminal& t) {
  auto all = t.call("dialogs");
  return all.empty() ? std::string() : all[0]["title"].get<std::string>();
}

// Pokes the page once a second until the hang choice stands; the seconds it took, or absent.
std::optional<double> choiceAfterPokes(Terminal& t, std::chrono::seconds limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (dialogTitle(t) == hungTitle) return std::chrono::duration<double>(Clock::now() - start).count();
    poke(t);
    std::this_thread::sleep_for(1s);
  }
  return std::nullopt;
}

// A one-page PDF that reads text (ASCII), as a register's receipt would be sent.
std::string pdf(const std::string& text) {
  const std::string content = "BT /F1 24 Tf 30 100 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objects.size(); ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : at) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

int logCount(const std::string& data, const std::string& start) {
  int n = 0;
  for (auto& l : lines(logOf(data))) n += l.size() > 22 && l.compare(22, start.size(), start) == 0;
  return n;
}

// A register page with state of its own (a typed field, a mark): what a reload would lose.
constexpr char statePage[] =
    "<!doctype html><meta charset=utf-8><title>Masa 4</title>"
    "<body style='margin:0;font:20px sans-serif'>"
    "<form id=form action='/gonderildi'><input id=not name=not><button>Gönder</button></form>"
    "<input id=dosya type=file style='margin:40px;font-size:30px'>"
    "<script>\n"
    "function block(ms) { setTimeout(function () { var end = Date.now() + ms; while (Date.now() < end) {}"
    "  document.title = 'bitti'; }, 200); return true; }\n"
    "function ask() { var x = new XMLHttpRequest(); x.open('GET', '/yavas', false); x.send(); return x.responseText; }\n"
    "function slow() { setTimeout(function () { var t0 = Date.now(); try { var a = ask(), b = ask();"
    "  document.title = 'geldi ' + a + ' ' + b + ' ' + Math.round((Date.now() - t0) / 1000); }"
    "  catch (e) { document.title = 'hata ' + e + ' ' + (Date.now() - t0) + ' ms'; } }, 200); return true; }\n"
    "</script>";

class Page : public ::testing::Test {
 protected:
  Page() : wm_({"matchbox-window-manager", "-use_titlebar", "no"}) {
    std::this_thread::sleep_for(500ms);  // managing the screen before the window maps
  }

  void SetUp() override {
    auto page = [this](const std::string& path, const std::string& body) {
      kasa.routes().Get(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/html; charset=utf-8");
      });
    };
    page("/public/pos/login.php", "<h1>Kasa</h1>");
    page("/durum", statePage);
    // Busy for 5 s with its own start, as on a slow machine.
    page("/mesgul", "<!doctype html><title>yükleniyor</title><script>window.mark = 'kalsin';"
                    "var end = Date.now() + 5000; while (Date.now() < end) {} document.title = 'hazır';</script>");
    // A register that answers late: the engine gives a synchronous request 10 s at most, so a
    // page that asks it twice in a row is blocked for about 20 s.
    kasa.routes().Get("/yavas", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(9500ms);
      res.set_content("geç", "text/plain; charset=utf-8");
    });
    kasa.routes().Get("/indir", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"fis 42.txt\"");
      res.set_content("Fiş 42", "application/octet-stream");
    });
    // A receipt the page opens for showing, and one the register sends to be saved.
    kasa.routes().Get("/fis.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pdf("Fis 42 Toplam 345"), "application/pdf");
    });
    kasa.routes().Get("/fis-ek.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"fis 43.pdf\"");
      res.set_content(pdf("Fis 43"), "application/pdf");
    });
    kasa.start();
  }

  // A terminal on the register's state page; in the kiosk when asked. Downloads go to a
  // folder of the test's own.
  std::unique_ptr<Terminal> start(const std::string& name, bool kiosk = false) {
    const std::string dir = freshDir(name);
    data = dir + "/data";
    downloads = dir + "/indirilenler";
    std::filesystem::create_directories(data + "/Lumavesta");
    std::filesystem::create_directories(dir + "/config");
    std::ofstream(serverOf(data)) << kasa.at();
    std::ofstream(dir + "/config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads << "\"\n";
    std::vector<std::string> env = {"LV_TEST_TIME_SCALE=1000", "XDG_CONFIG_HOME=" + dir + "/config"};
    if (kiosk) env.push_back("LUMAVESTA_KIOSK=1");
    auto t = std::make_unique<Terminal>(data, env);
    EXPECT_TRUE(t->until("document.readyState == 'complete' && location.pathname == '/public/pos/login.php'", 60s));
    return t;
  }

  // The page at path, with what a person gave it since (a mark, a typed note).
  void open(Terminal& t, const std::string& path) {
    t.js("location.href = 'http://" + kasa.at() + path + "'; true");
    ASSERT_TRUE(t.until("location.pathname == '" + path + "' && document.readyState == 'complete'", 30s));
    t.js("window.mark = 'kalsin'; document.getElementById('not').value = 'iki çay'; true");
  }

  // The page's state as the test left it, and no sign of an end in the log.
  void kept(Terminal& t, const std::string& what) {
    EXPECT_EQ(t.text("window.mark + ' ' + document.getElementById('not').value"), "kalsin iki çay") << what;
    EXPECT_EQ(logCount(data, "içerik süreci"), 0) << what << "\n" << read(logOf(data));
    EXPECT_EQ(logCount(data, "sayfa yanıt vermiyor"), 0) << what;
  }

  lvtest::Server kasa;
  std::string data, downloads;

 private:
  Child wm_;
};

// A page that stops answering gets the terminal's choice after about ten seconds. Waiting keeps
// the page and all it holds, and the choice goes away by itself once the page answers again;
// reloading ends the page and loads it afresh.
TEST_F(Page, AStoppedPageGetsTheChoiceToWaitOrReload) {
  auto t = start("hang-choice");
  ASSERT_TRUE(t);
  ASSERT_NO_FATAL_FAILURE(open(*t, "/durum"));
  t->js("block(28000)");
  std::this_thread::sleep_for(1s);
  auto took = choiceAfterPokes(*t, 25s);
  ASSERT_TRUE(took) << "no choice while the page did not answer";
  std::printf("[ figures  ] the choice stood %.1f s after the first click on the stopped page\n", *took);
  EXPECT_GE(*took, 8.0) << "offered before the page had been silent for long";
  auto choice = t->call("dialogs")[0];
  EXPECT_EQ(choice["buttons"], json({"Bekle", "Yeniden Yükle"}));
  EXPECT_FALSE(choice["modal"].get<bool>()) << "the menu (Bağlantı Ayarı…) must stay at hand";
  picture("page-unresponsive.png");
  t->call("respond 0");  // Bekle
  // The page answers again by itself: the choice, if it came back meanwhile, goes too.
  ASSERT_TRUE(t->until("document.title == 'bitti'", 40s));
  for (int i = 0; i < 50 && !dialogTitle(*t).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dialogTitle(*t), "") << "the choice stayed after the page answered";
  kept(*t, "after waiting");

  // Reload: the page is ended and comes again, without what it held.
  t->js("block(60000)");
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(choiceAfterPokes(*t, 25s)) << "no choice the second time";
  t->call("respond 1");  // Yeniden Yükle
  ASSERT_TRUE(t->until("location.pathname == '/durum' && document.readyState == 'complete' && "
                       "window.mark === undefined && document.title == 'Masa 4'",
                       30s));
  EXPECT_EQ(logCount(data, "sayfa yanıt vermiyor, yeniden yükleniyor (http://" + kasa.at() + "/durum)"), 1)
      << read(logOf(data));
  EXPECT_EQ(logCount(data, "içerik süreci"), 0) << "a chosen reload is no crash";
  EXPECT_EQ(dialogTitle(*t), "");
  EXPECT_EQ(t->quit(), 0);
}

// A register that answers synchronous requests late blocks the page for about 20 s: the page is
// not ended, keeps its state, gets its answers, and the choice offered meanwhile goes away by
// itself.
TEST_F(Page, ASlowSynchronousRequestKeepsThePage) {
  auto t = start("hang-xhr");
  ASSERT_TRUE(t);
  ASSERT_NO_FATAL_FAILURE(open(*t, "/durum"));
  const auto start = Clock::now();
  t->js("slow()");
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 12; ++i) {  // a person tapping at the page meanwhile
    poke(*t);
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(t->until("document.title.indexOf('geldi geç geç ') == 0", 40s))
      << "the request's answer never reached the page: " << t->text("location.href + ' ' + document.title") << "\n"
      << read(logOf(data));
  std::printf("[ figures  ] the page was blocked %s s by its requests, and went on %.1f s after it began\n",
              t->text("document.title").substr(std::string("geldi geç geç ").size()).c_str(),
              std::chrono::duration<double>(Clock::now() - start).count());
  for (int i = 0; i < 50 && !dialogTitle(*t).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dialogTitle(*t), "");
  kept(*t, "after the slow request");
}

// A page busy for 5 s at its start, with a person tapping at it, is never offered for reload.
TEST_F(Page, APageBusyAtItsStartIsLeftAlone) {
  auto t = start("busy-start");
  ASSERT_TRUE(t);
  t->js("location.href = 'http://" + kasa.at() + "/mesgul'; true");
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 12; ++i) {
    poke(*t);
    EXPECT_EQ(dialogTitle(*t), "") << "offered after " << i << " s";
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(t->until("document.title == 'hazır' && window.mark == 'kalsin'", 20s));
  EXPECT_EQ(t->call("dialogs"), json::array());
  EXPECT_EQ(logCount(data, "içerik süreci"), 0);
}

// The shown windows other than the terminal's own.
json others(Terminal& t) {
  json out = json::array();
  for (auto& w : t.call("windows"))
    if (!w["main"].get<bool>()) out.push_back(w);
  return out;
}

// A real click on an element of the page, as a finger's tap.
void tap(Terminal& t, const std::string& id) {
  auto keys = t.call("keys");
  auto rect = t.js("(function(r){return [r.left + r.width / 2, r.top + r.height / 2];})(document.getElementById('" +
                   id + "').getBoundingClientRect())");
  const int x = keys["left"].get<int>() + int(rect[0].get<double>());
  const int y = keys["top"].get<int>() + int(rect[1].get<double>());
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", "0", "0"}));
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", "--sync", "--window", std::to_string(keys["xid"].get<unsigned long>()),
                               std::to_string(x), std::to_string(y)}));
  std::this_thread::sleep_for(200ms);
  ASSERT_NO_FATAL_FAILURE(xdo({"click", "1"}));
}

// In the kiosk a file input opens nothing and gets nothing; outside it the engine's file browser
// opens as in a browser.
TEST_F(Page, FileInputInTheKioskOpensNothing) {
  for (bool kiosk : {true, false}) {
    SCOPED_TRACE(kiosk ? "kiosk" : "desktop");
#if defined(LV_ASAN)
    // The system's file browser leaves memory that its libraries never free and no longer point
    // to: GLib's first quark table, dropped on purpose once the browser's names pass 2,048, and a
    // path of the cloud-providers library. The fast unwinder the leak check uses ends their
    // stacks in g_malloc, so no suppression could tell them from a leak of ours: the desktop's
    // half is left to the main build, the kiosk's (nothing opens) is checked here too.
    if (!kiosk) continue;
#endif
    auto t = start(kiosk ? "file-kiosk" : "file-desktop", kiosk);
    ASSERT_TRUE(t);
    ASSERT_NO_FATAL_FAILURE(open(*t, "/durum"));
    ASSERT_EQ(others(*t), json::array());
    ASSERT_NO_FATAL_FAILURE(tap(*t, "dosya"));
    json windows;
    for (int i = 0; i < 30; ++i) {
      windows = others(*t);
      if (!windows.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    if (kiosk) {
      EXPECT_EQ(windows, json::array()) << "a window opened over the kiosk";
      EXPECT_EQ(t->js("document.getElementById('dosya').files.length"), 0);
      kept(*t, "file input");
    } else {
      EXPECT_NE(windows, json::array()) << "the file browser did not open";
    }
  }
}

// A download: in the kiosk refused with a notice and nothing written; on a desktop saved to the
// download folder with a notice naming the file, and a second one kept beside the first.
TEST_F(Page, Downloads) {
  for (bool kiosk : {true, false}) {
    SCOPED_TRACE(kiosk ? "kiosk" : "desktop");
    auto t = start(kiosk ? "download-kiosk" : "download-desktop", kiosk);
    ASSERT_TRUE(t);
    ASSERT_NO_FATAL_FAILURE(open(*t, "/durum"));
    for (int round = 1; round <= 2; ++round) {
      t->js("location.href = '/indir'; true");
      json notice;
      for (int i = 0; i < 100; ++i) {
        auto all = t->call("dialogs");
        if (!all.empty()) {
          notice = all[0];
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_FALSE(notice.is_null()) << "no notice, round " << round;
      EXPECT_FALSE(notice["modal"].get<bool>());
      if (kiosk) {
        EXPECT_EQ(notice["text"], "Bu terminalde dosya indirilemez.");
        for (int i = 0; i < 20 && t->call("dialogs")[0]["buttonHeight"].get<int>() == 0; ++i)
          std::this_thread::sleep_for(100ms);  // laid out a frame later
        EXPECT_GE(t->call("dialogs")[0]["buttonHeight"].get<int>(), 44) << "too small for a finger";
      } else {
        const std::string name = round == 1 ? "fis 42.txt" : "fis 42 (2).txt";
        EXPECT_EQ(notice["text"], "İndirildi: " + name + " (" + downloads + ")");
        EXPECT_EQ(read(downloads + "/" + name), "Fiş 42");
      }
      t->call("respond 0");
      for (int i = 0; i < 50 && !t->call("dialogs").empty(); ++i) std::this_thread::sleep_for(100ms);
    }
    if (kiosk) {
      EXPECT_FALSE(std::filesystem::exists(downloads) && !std::filesystem::is_empty(downloads));
    }
    // The page the link was on stays, with what it held.
    EXPECT_EQ(t->text("location.pathname"), "/durum");
    kept(*t, "download");
  }
}

// The first message dialog to stand within timeout; null when none does.
json noticeWithin(Terminal& t, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    auto all = t.call("dialogs");
    if (!all.empty()) return all[0];
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// The files in folder (none when it is missing).
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  if (std::filesystem::is_directory(folder))
    for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The engine's own PDF viewer stands in the view: the main document is the PDF, drawn by the
// viewer in its frame.
constexpr char pdfShown[] =
    "location.pathname == '/fis.pdf' && document.contentType == 'application/pdf' && "
    "!!document.querySelector('iframe') && document.querySelector('iframe').src.indexOf('webkit-pdfjs-viewer:') == 0";

// A PDF the page opens for showing (a link followed, window.open) is shown in the view by the
// engine's own viewer, in the kiosk too, and nothing is written. What the viewer itself offers
// to save is a download like any other, and so is a PDF the register sends as an attachment:
// refused in the kiosk, saved to the download folder elsewhere; its print is the page's print().
TEST_F(Page, APdfIsShownAndSavingItIsADownload) {
  for (bool kiosk : {true, false}) {
    SCOPED_TRACE(kiosk ? "kiosk" : "desktop");
    auto t = start(kiosk ? "pdf-kiosk" : "pdf-desktop", kiosk);
    ASSERT_TRUE(t);
    for (const char* how : {"location.href = '/fis.pdf'", "window.open('/fis.pdf')"}) {
      SCOPED_TRACE(how);
      ASSERT_NO_FATAL_FAILURE(open(*t, "/durum"));
      t->js(std::string(how) + "; true");
      EXPECT_TRUE(t->until(pdfShown, 30s)) << t->text("location.href + ' ' + document.contentType");
      EXPECT_TRUE(noticeWithin(*t, 3s).is_null()) << t->call("dialogs").dump();
      EXPECT_EQ(others(*t), json::array());
      EXPECT_EQ(filesIn(downloads), std::vector<std::string>{});
    }
    // The viewer's own save, as a person asks it with the keys.
    json saved;
    for (int i = 0; i < 5 && saved.is_null(); ++i) {
      ASSERT_NO_FATAL_FAILURE(poke(*t));
      ASSERT_NO_FATAL_FAILURE(xdo({"key", "ctrl+s"}));
      saved = noticeWithin(*t, 5s);
    }
    ASSERT_FALSE(saved.is_null()) << "the viewer's save did nothing";
    t->call("respond 0");
    // The viewer's own print is the page's print(): in the kiosk the terminal's dialog (no
    // printer is chosen here), never GTK's with its file output.
    ASSERT_NO_FATAL_FAILURE(poke(*t));
    ASSERT_NO_FATAL_FAILURE(xdo({"key", "ctrl+p"}));
    json dialog;
    for (int i = 0; i < 150 && dialog.is_null(); ++i, std::this_thread::sleep_for(100ms))
      for (auto& w : others(*t))
        if (w["name"] == "lumavesta-print" || w["type"] == "GtkPrintUnixDialog") dialog = w;
    ASSERT_FALSE(dialog.is_null()) << "the viewer's print opened nothing: " << others(*t).dump();
    EXPECT_EQ(dialog[kiosk ? "name" : "type"], kiosk ? "lumavesta-print" : "GtkPrintUnixDialog") << dialog.dump();
    t->call("dismiss");
    for (int i = 0; i < 50 && !others(*t).empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(others(*t), json::array());
    // The register's attachment, from the viewer's page.
    t->js("location.href = '/fis-ek.pdf'; true");
    json attached = noticeWithin(*t, 15s);
    ASSERT_FALSE(attached.is_null()) << "no notice for the attachment";
    t->call("respond 0");
    if (kiosk) {
      EXPECT_EQ(saved["text"], "Bu terminalde dosya indirilemez.");
      EXPECT_EQ(attached["text"], "Bu terminalde dosya indirilemez.");
      EXPECT_EQ(filesIn(downloads), std::vector<std::string>{});
    } else {
      // The viewer names its file itself; it holds the receipt as the register sent it.
      auto files = filesIn(downloads);
      ASSERT_EQ(files.size(), 2u) << saved.dump() << attached.dump();
      const std::string viewerFile = files[0] == "fis 43.pdf" ? files[1] : files[0];
      EXPECT_EQ(saved["text"], "İndirildi: " + viewerFile + " (" + downloads + ")");
      EXPECT_EQ(read(downloads + "/" + viewerFile), pdf("Fis 42 Toplam 345"));
      EXPECT_EQ(attached["text"], "İndirildi: fis 43.pdf (" + downloads + ")");
      EXPECT_EQ(read(downloads + "/fis 43.pdf"), pdf("Fis 43"));
    }
    EXPECT_TRUE(t->until(pdfShown, 5s)) << "the receipt shown stays";
    EXPECT_EQ(logCount(data, "içerik süreci"), 0) << read(logOf(data));
  }
}

// In the kiosk the menu bar's titles and its menus' rows are at least 44 px high.
TEST_F(Page, KioskMenuRowsAreLargeEnoughForAFinger) {
  auto t = start("kiosk-menu", true);
  ASSERT_TRUE(t);
  auto title = t->call("where Lumavesta");
  EXPECT_GE(title["h"].get<int>(), 44) << title.dump();
  ASSERT_NO_FATAL_FAILURE(xdo({"mousemove", "--sync", "--window", std::to_string(title["xid"].get<unsigned long>()),
                               std::to_string(title["x"].get<int>()), std::to_string(title["y"].get<int>())}));
  ASSERT_NO_FATAL_FAILURE(xdo({"click", "1"}));
  json row;
  for (int i = 0; i < 50 && row.is_null(); ++i) {
    try {
      row = t->call("where Bağlantı Ayarı…");
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(row.is_null()) << "the menu did not open";
  EXPECT_GE(row["h"].get<int>(), 44) << row.dump();
  std::printf("[ figures  ] kiosk menu bar title %d px, menu row %d px high\n", title["h"].get<int>(),
              row["h"].get<int>());
}

}  // namespace
}  // namespace e2e
