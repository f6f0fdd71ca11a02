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
#include <string>
#include <vector>

#include "core/gptr.h"
#include "shell/host/dialogs.h"
#include "shell/host/glib.h"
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

  // As Host's.
  void loadUrl(const std::string& url, int timeoutSeconds);
  void loadHtml(const std::string& html);
  void runScript(const std::string& js);
  void reload(int timeoutSeconds);
  std::string url() const;
  void setZoom(double level);
  // One of the engine's editing commands (WEBKIT_EDITING_COMMAND_*).
  void edit(const char* command);
  // The page waits for the person (a print dialog stands, a print is under way): counted, each
  // begin ended once.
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
  static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void onMap(GtkWidget* view, gpointer self);
  static void onDestroy(GtkWidget* view, gpointer self);

  void timedOut();
  void timeLoad(int timeoutSeconds);
  // The shell asked for a new document; a content process that no longer answers is ended.
  void asked();
  void endHung();
  void report(int code, const std::string& text, const std::string& failed);

  Events& events_;
  Dialogs& dialogs_;
  Hooks hooks_;
  GRef<WebKitWebView> view_;
  GRef<WebKitUserContentManager> content_;
  std::vector<Connection> handlers_;  // the view's and the content manager's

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
  int personBusy_ = 0;        // begun and not yet ended
};

}  // namespace host
