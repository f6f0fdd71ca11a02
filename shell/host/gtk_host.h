#pragma once
// The GTK 4 + WebKitGTK 6.0 host: one GtkApplicationWindow with one WebKitWebView and the
// on-screen keyboard under it (keyboard.h), the menu bar of GMenu actions and GtkMessageDialog
// dialogs. It turns the application's and the view's signals into host::Events and owns every
// object and connection it makes.
//
// Threads: main thread only, every member (the GLib default main context's thread).
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/gptr.h"
#include "shell/host/glib.h"
#include "shell/host/host.h"

// Boxed WebKit types that the host holds beyond a callback.
template <>
struct GFree<WebKitScriptDialog> {
  void operator()(WebKitScriptDialog* d) const { webkit_script_dialog_unref(d); }
};
template <>
struct GFree<WebKitUserScript> {
  void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};

namespace host {

class Keyboard;

class GtkHost final : public Host {
 public:
  // app is retained; its id decides which launches count as the same program. In the kiosk
  // session the window covers the whole output and cannot be closed or taken out of full screen.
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
  void quit() override;
  unsigned after(unsigned ms, std::function<void()> fn) override;  // watch.cpp
  void cancel(unsigned timer) override;
  // Runs the shell's timers (after) factor times as long; 1 unless a test's driver sets it, so
  // that the waits the unit tests pin with fake timers pass quicker around a real window.
  // Page load time-outs are not changed. factor > 0.
  void scaleTimers(double factor) { timeScale_ = factor; }
  void setZoom(double level) override;  // menu.cpp
  void setKeyboard(bool on) override;
  // The on-screen keyboard once createWindow has run, else null (tests).
  Keyboard* keyboard() const { return keyboard_.get(); }
  void watchStart(std::function<void()> shown, std::function<void(bool)> ending) override;  // watch.cpp

 private:
  struct Dialog;

  // Signal handlers (static so that they can be plain GCallbacks; self is the host).
  static void onActivate(GApplication* app, gpointer self);
  static void onDestroy(GtkWidget* window, gpointer self);
  static void onMessage(WebKitUserContentManager* ucm, JSCValue* value, gpointer self);
  static void onLoading(WebKitWebView* view, GParamSpec* pspec, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer self);
  static void onTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean onEvent(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
  static void onResponsive(WebKitWebView* view, GParamSpec* pspec, gpointer self);
  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void onDialogResponse(GtkDialog* dialog, int response, gpointer self);
  static void onAction(GSimpleAction* action, GVariant* parameter, gpointer self);

  void timedOut();
  void timeLoad(int timeoutSeconds);
  // The shell asked for a new document; a content process that no longer answers is ended.
  void asked();
  void endHung();
  void report(int code, const std::string& text, const std::string& failed);
  void answer(GtkDialog* dialog, int index);
  void closePageDialogs();
  void viewGone();
  // menu.cpp: the "Görünüm" menu (reload and zoom go to the shell; full screen is the window's).
  void addViewMenu(GMenu* bar);
  void addViewKeys(GtkWindow* window);  // the view menu's keys, after the page's own handling
  static void onViewAction(GSimpleAction* action, GVariant* parameter, gpointer self);
  void toggleFullScreen();
  void showKeyboardState();  // the menu entry's check mark
  // watch.cpp: the network monitor, reported to the shell from the launch on.
  void watchNetwork();
  static void onNetwork(GNetworkMonitor* monitor, gboolean available, gpointer self);
  // watch.cpp: the start, for watchStart.
  static void onMap(GtkWidget* view, gpointer self);
  static void onShutdown(GApplication* app, gpointer self);
  void startSeen();

  GRef<GtkApplication> app_;
  const bool kiosk_;
  Events* events_ = nullptr;
  Connection activate_;
  bool menuBuilt_ = false;
  std::vector<GRef<GSimpleAction>> actions_;
  std::vector<Connection> actionHandlers_;

  GRef<GtkWindow> window_;
  GRef<WebKitWebView> view_;
  GRef<WebKitUserContentManager> content_;
  GRef<GtkCssProvider> css_;
  std::vector<Connection> viewHandlers_;  // the view's, the content manager's and the window's
  std::unique_ptr<Keyboard> keyboard_;     // under the view, in the window's box
  std::optional<bool> keyboardOn_;         // asked for before the window existed

  Timer loadTimer_;
  Timer hangTimer_;        // a content process that stopped answering, ended when it runs
  bool waiting_ = false;   // a document the shell asked for has not committed yet
  bool quietEnd_ = false;  // the process is being ended for a new request, not as a crash
  // What url() answers while a failure is reported: the address that failed. The engine has
  // already gone back to the last page by then when the failed load never arrived.
  std::string failedUrl_;
  // The address of the document the view last committed. The view forgets its address when
  // its content process ends, and a reload of nothing does nothing.
  std::string committedUrl_;
  bool processGone_ = false;  // the content process ended since the last commit
  // Page dialogs the shell has not answered yet. The engine must see each one closed while
  // the view still lives, so they are closed when it goes.
  std::vector<std::weak_ptr<GPtr<WebKitScriptDialog>>> pageDialogs_;
  std::list<std::unique_ptr<Dialog>> dialogs_;

  std::map<unsigned, std::unique_ptr<Timer>> timers_;  // the shell's, by the number it was given
  unsigned lastTimer_ = 0;
  double timeScale_ = 1;
  Connection network_;
  // The start as watchStart tells it: the view has been on the screen, a document of it has
  // committed (both since the view was made), and what the watcher asked for.
  struct Start {
    bool mapped = false;
    bool committed = false;
    std::function<void()> shown;
    std::function<void(bool)> ending;
    Connection shutdown;
  } start_;
};

}  // namespace host
