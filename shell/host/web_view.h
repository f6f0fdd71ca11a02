#pragma once
// The one web view: its settings and user script, the page's messages to the "terminal"
// handler, loading with its time-out, a content process that stops answering, and which
// address the view stands at. It reports to the shell's Events; what the rest of the host
// needs to know (a commit, the view on the screen, a touch, the view's end) goes through Hooks.
//
// Threads: main thread only, every member.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/gptr.h"
#include "shell/host/dialogs.h"
#include "shell/host/gobject_holders.h"
#include "shell/host/host.h"

namespace host {

class WebView {
 public:
  struct Hooks {
    std::function<void()> committed;  // after the shell heard of the commit
    std::function<void()> mapped;     // the view is on the screen
    std::function<void()> touched;    // a press or touch inside the view, before the shell hears of it
    std::function<void()> gone;       // the view is being destroyed
  };

  // Makes the view (not yet in any window). events and dialogs must outlive this.
  WebView(Events& events, Dialogs& dialogs, Hooks hooks, const std::string& userAgentApp, const std::string& version,
          const std::string& userScript);
  ~WebView() { release(); }
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  static Codes codes();
  // The view, or null once released.
  WebKitWebView* get() const { return view_.get(); }
  // Lets go of the view (it is being destroyed): nothing reaches it afterwards, and every call
  // below does nothing, but url() still answers the last address.
  void release();

  // In the kiosk a page's file input gets nothing: no file browser opens over the machine's files.
  void setKiosk(bool on) { kiosk_ = on; }

  // As Host's.
  void loadUrl(const std::string& url, int timeoutSeconds);
  void loadHtml(const std::string& html);
  void runScript(const std::string& js);
  void reload(int timeoutSeconds);
  std::string url() const;
  void setZoom(double level);
  // One of the engine's editing commands (WEBKIT_EDITING_COMMAND_*).
  void edit(const char* command);
  // A dialog or an operation of the page that waits for the person begins (true) or ends
  // (false); calls pair up and may nest. While any stands, the page is never ended for not
  // answering nor offered for reload: its content process may well be waiting for it.
  void personBusy(bool begin);

 private:
  static void onMessage(WebKitUserContentManager* ucm, JSCValue* value, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer self);
  static void onTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean onEvent(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
  static void onResponsive(WebKitWebView* view, GParamSpec* pspec, gpointer self);
  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean onFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer self);
  static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void onMap(GtkWidget* view, gpointer self);
  static void onDestroy(GtkWidget* view, gpointer self);

  void timedOut();
  void timeLoad(int timeoutSeconds);
  // The shell asked for a new document; a content process that no longer answers is ended.
  void asked();
  void endHung();
  // A content process that stopped answering: the choice offered hangMs later, unless someone
  // is busy with the page or it answers again first.
  void watchHung();
  void offerChoice();
  void hideChoice();
  // The "terminal" handler registered / unregistered (and a pending page of the terminal's own
  // forgotten).
  void openBridge();
  void closeBridge();
  void report(int code, const std::string& text, const std::string& failed);

  Events& events_;
  Dialogs& dialogs_;
  Hooks hooks_;
  GRef<WebKitWebView> view_;
  GRef<WebKitUserContentManager> content_;
  std::vector<Connection> handlers_;  // the view's and the content manager's
  // Pages reach the "terminal" handler only while the terminal's own page (loaded from a text)
  // stands: a server's page never finds it, so nothing it posts reaches this process.
  bool bridge_ = false;
  std::optional<std::string> pendingHtml_;  // that page, loaded once the empty document stands

  bool kiosk_ = false;
  Timer loadTimer_;
  Timer hangTimer_;        // a content process that stopped answering: the choice when it runs
  int busy_ = 0;           // dialogs and operations of the page that wait for the person
  unsigned choice_ = 0;    // the choice to wait or reload, while it stands
  bool waiting_ = false;   // a document the shell asked for has not committed yet
  bool quietEnd_ = false;  // the process is being ended for a new request, not as a crash
  // What url() answers while a failure is reported: the address that failed. The engine has
  // already gone back to the last page by then when the failed load never arrived.
  std::string failedUrl_;
  // The address of the document the view last committed. The view forgets its address when
  // its content process ends, and a reload of nothing does nothing.
  std::string committedUrl_;
  bool processGone_ = false;  // the content process ended since the last commit
};

}  // namespace host
