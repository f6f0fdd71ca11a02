#pragma once
// The GTK 4 + WebKitGTK 6.0 host: one GtkApplicationWindow with one web view (web_view.h) and
// the on-screen keyboard under it (keyboard.h), the menu bar (menu.h) and the dialogs
// (dialogs.h). This class is the application's life and the window; it puts the parts together
// behind host::Host and owns every object and connection it makes.
//
// Threads: main thread only, every member (the GLib default main context's thread).
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/gptr.h"
#include "shell/host/dialogs.h"
#include "shell/host/gobject_holders.h"
#include "shell/host/host.h"
#include "shell/host/menu.h"
#include "shell/host/timers.h"
#include "shell/host/watch.h"

namespace host {

class Downloads;
class Keyboard;
class Maximizer;
class Printing;
class WebView;

class GtkHost final : public Host, private MenuTarget {
 public:
  // app is retained; its id decides which launches count as the same program. In the kiosk
  // session the window covers the whole output and cannot be closed or taken out of full screen;
  // there no page gets a file of the machine's or writes one, and every dialog has large buttons.
  explicit GtkHost(GtkApplication* app, bool kiosk = false);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Connects events to the application and runs it; returns its exit status. The command
  // line is not handed over: the terminal reads none.
  int run(Events& events);
  // Only connects events: for tests and benchmarks that register, activate and iterate the
  // main context themselves. events must outlive the host.
  void attach(Events& events);

  // The one window and view once createWindow has run, else null (tests and benchmarks).
  GtkWindow* window() const;
  WebKitWebView* view() const;

  // ---- Host ----
  Codes codes() const override;
  void createWindow(const std::string& userAgentApp, const std::string& version,
                    const std::string& userScript) override;
  void buildMenu() override;
  void present() override;
  void loadUrl(const std::string& url, int timeoutSeconds) override;
  void loadHtml(const std::string& html) override;
  void runScript(const std::string& js) override;
  void reload(int timeoutSeconds) override;
  std::string url() const override;
  void dialog(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
              std::function<void(int)> done) override;
  void ask(const std::string& title, const std::string& text, const std::string& value,
           const std::vector<std::string>& buttons, std::function<void(int, const std::string&)> done) override;
  void quit() override;
  unsigned after(unsigned ms, std::function<void()> fn) override;
  void cancel(unsigned timer) override;
  // Runs the shell's timers (after) factor times as long; 1 unless a test's driver sets it, so
  // that the waits the unit tests pin with fake timers pass quicker around a real window.
  // Page load time-outs are not changed. factor > 0.
  void scaleTimers(double factor) { timers_.scale(factor); }
  void setZoom(double level) override;
  void setKeyboard(bool on) override;
  // The on-screen keyboard once createWindow has run, else null (tests).
  Keyboard* keyboard() const { return keyboard_.get(); }
  void watchStart(std::function<void()> shown, std::function<void(bool)> ending) override;

 private:
  static void onActivate(GApplication* app, gpointer self);
  static void onWindowDestroy(GtkWidget* window, gpointer self);
  void viewGone();
  void showKeyboardState();  // the menu entry's check mark

  // ---- MenuTarget ----
  Events& events() override { return *events_; }
  void edit(const char* command) override;
  void toggleFullScreen() override;

  GRef<GtkApplication> app_;
  const bool kiosk_;
  Events* events_ = nullptr;
  Connection activate_;
  Menu menu_;
  Dialogs dialogs_;
  Timers timers_;
  NetworkWatch network_;
  StartWatch start_;

  GRef<GtkWindow> window_;
  GRef<GtkCssProvider> css_;
  std::vector<Connection> windowHandlers_;  // until the window is destroyed
  std::unique_ptr<Maximizer> maximizer_;     // likewise
  std::unique_ptr<WebView> view_;
  std::unique_ptr<Printing> printing_;  // the view's print requests, while the view lives
  Timer quitWait_;                      // a quit held for a print on its way to the printer
  std::unique_ptr<Downloads> downloads_;
  std::unique_ptr<Keyboard> keyboard_;  // under the view, in the window's box
  std::optional<bool> keyboardOn_;      // asked for before the window existed
};

}  // namespace host
