#pragma once
// The terminal shell: start-up, the setup page, the page message bridge and how the one web
// view behaves on failures, crashes, new windows and dialogs. It reaches the window and the
// view only through host::Host, so it carries no GTK type and runs under a fake in tests.
//
// Threads: main thread only, every member. The only other thread the shell starts is the
// register search worker, which touches nothing of Term and hands its result back with T::post.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/discovery.h"
#include "shell/guard.h"
#include "shell/host/host.h"
#include "shell/reconnect.h"

class Term final : public host::Events {
 public:
  // What the shell calls outside itself; tests swap them (find broadcasts on the network).
  struct Deps {
    // Runs on a worker thread, never on the main one; blocks for the length of a search.
    std::function<std::vector<T::Kasa>()> find = T::findKasa;
    // Main thread; calls done once, later, on the main context.
    std::function<void(const std::string& address, T::CheckDone done)> check =
        [](const std::string& address, T::CheckDone done) { T::check(address, std::move(done)); };
    // Main thread; called once, as the last start-up step. May be empty.
    std::function<void()> startUpdater;
    // Main thread; the secret of each setup page shown.
    std::function<std::string()> secret = guard::freshSecret;
    // Main thread; the clock that times content process crashes and network-driven tries.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  };

  // Runs in every frame of every page at document start: no context menu, no dragging out of
  // a page, no default action for a drop. Propagation goes on, so the page's handlers still run.
  static constexpr std::string_view hardeningJs =
      "(function(){var stop=function(e){e.preventDefault();return false;};\n"
      "document.addEventListener('contextmenu',stop,true);document.addEventListener('dragstart',stop,true);"
      "document.addEventListener('drop',stop,true);})();";

  // The setup page template (shell/page/setup.html, embedded when the program is built, with
  // the cloud domain and vendor filled in). Holds "__CUR__", "__ERR__", "__VER__" and "__KEY__"
  // (the page's secret, sent back with every message) once each.
  static const std::string_view setupHtml;

  // Seconds every page the shell opens or reloads has for its document to arrive.
  static constexpr int loadTimeout = 60;

  // Shown on the setup page whenever a page cannot be opened.
  static constexpr char loadFailedText[] =
      "Kayıtlı adrese bağlanılamadı. Kasa açık mı, bu bilgisayar dükkânın ağına bağlı mı? "
      "Kasayı yeniden arayın ya da başka adres seçin.";

  // The log's lines when the machine's network goes away and when it comes back (as GLib's
  // network monitor sees it; the state at launch is not logged).
  static constexpr char networkGoneLine[] = "ağ bağlantısı gitti";
  static constexpr char networkBackLine[] = "ağ bağlantısı geri geldi";

  // host must outlive the Term. Nothing happens until the host reports started().
  Term(host::Host& host, Deps deps);
  ~Term() override;
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  // ---- host::Events ----
  void started() override;  // start.cpp
  void reopen() override;
  void setup() override;
  void message(const std::string& bodyJson, const std::string& senderUrl) override;  // bridge.cpp
  void loadFailed(int code, const std::string& description) override;                // view.cpp
  void crashed() override;
  void reloadHung() override;
  void committed(const std::string& url) override;
  void newWindow(const std::string& url) override;
  void alert(const std::string& text, std::function<void()> done) override;
  void confirm(const std::string& text, std::function<void(bool)> done) override;
  void prompt(const std::string& text, const std::string& value,
              std::function<void(std::optional<std::string>)> done) override;
  void network(bool available) override;
  void input() override;
  void reloadPage() override;  // view_menu.cpp
  void zoom(int step) override;
  void keyboard(bool on) override;

  // Fills the template, with a fresh secret, and loads it in place of whatever the view shows
  // (navigation.cpp).
  void showSetup(const std::optional<std::string>& cur, const std::optional<std::string>& err);
  // Runs "window.__lvReply(<obj as compact JSON>)" in the page; dropped when obj cannot be
  // written (text that is not UTF-8).
  void reply(const nlohmann::json& obj);
  // A load failure: ignored for a cancelled or interrupted load, else logged, and the setup
  // page comes back with loadFailedText.
  void failed(int code, const std::string& description);

  // ---- Pure helpers, for tests ----
  // The JSON string literal of text, quotes included, safe inside an HTML script element:
  // "/" is written "\/" (no "</script>") and "<" as "\u003c" (no "<!--" opening a comment).
  // Non-ASCII stays UTF-8; bytes that are not UTF-8 become U+FFFD.
  static std::string js(std::string_view text);
  // The template with each placeholder replaced once; inserted values are not scanned again.
  static std::string fill(std::string_view page, std::string_view cur, std::string_view err, std::string_view ver,
                          std::string_view key = "\"\"");
  // The zoom levels of the view menu, in percent, and the level one step from percent: +1
  // larger, -1 smaller (the same at either end), 0 the actual size (view_menu.cpp).
  static constexpr int zoomLevels[] = {50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200, 250, 300};
  static int zoomStep(int percent, int step);
  // The saved zoom level (zoomFile()), 100 when none or not a level from 50 to 300.
  static int readZoom();
  static const std::string& zoomFile();  // T::dir() + "/zoom.txt"
  // The on-screen keyboard as the person last set it from the menu (keyboardFile(): "1" on,
  // "0" off); absent when they never did or the file says neither, and the host decides.
  static std::optional<bool> readKeyboard();
  static const std::string& keyboardFile();  // T::dir() + "/keyboard.txt"

 private:
  // ---- Navigations (navigation.cpp) ----
  // Every page the view is given goes through navigate(): a URL, or else the setup page filled
  // with cur and err. failedLoad: that setup page stands in for a page that failed to load, and
  // cur is the saved address.
  struct Page {
    std::optional<std::string> url;
    std::optional<std::string> cur, err;
    bool failedLoad = false;
  };
  void navigate(const Page& page);
  void open(const std::string& address);  // the address's start page, or unreachable()
  void load(const std::string& url);       // every URL the shell loads goes through here
  // The setup page with the saved address and loadFailedText.
  void unreachable(bool failedLoad = false);
  // The page now shown once more, which is no navigation: the setup page filled again (it was
  // loaded from a text, so it has no URL to fetch it from), a server page reloaded.
  void again();
  // The setup page from its template, with a fresh secret, in place of whatever the view shows;
  // only navigate() and again() call it.
  void fillSetup(const std::optional<std::string>& cur, const std::optional<std::string>& err);

  void search(guard::Asker asker);
  void connect(const std::string& typed, guard::Asker asker);
  void answer(const guard::Asker& asker, const nlohmann::json& obj);  // reply, if the page still asks

  host::Host& host_;
  Deps deps_;
  // The setup page now shown, from its showing until the shell loads anything else. Kept so
  // that a crashed content process brings it back (a page loaded from a text has no URL to
  // fetch it from again, so a reload could leave a blank view), and for its secret.
  struct Setup {
    std::optional<std::string> cur, err;
    std::string secret;
  };
  std::optional<Setup> setup_;
  std::uint64_t commits_ = 0;  // documents the view has committed: which one a request came from
  guard::CrashLimit crashes_;
  // Work that comes back later (a search, a check) holds a weak reference to this token and
  // does nothing once the Term is gone. The Term lives for the whole run anyway.
  std::shared_ptr<Term*> self_;
  // The background checks of the saved address while the setup page stands in for it.
  Reconnect reconnect_;
  std::optional<bool> networkUp_;  // as last reported; none before the first report
  int zoom_ = 100;
};
