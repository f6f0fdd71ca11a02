#pragma once
// The seam between the terminal shell and the platform: one window with one web view, the
// application's menu and its modal dialogs. The shell (Term) sees only this; the GTK 4 +
// WebKitGTK implementation lives beside it, and tests use a recording fake.
// Only standard types cross it. Every function and every event: main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

// What the host reports to the shell. Implemented by Term.
class Events {
 public:
  virtual ~Events() = default;
  // The platform has launched: build the menu, the view and the window, then load.
  virtual void started() = 0;
  // A second launch, or the platform asking to show the application again.
  virtual void reopen() = 0;
  // The "Bağlantı Ayarı…" menu entry.
  virtual void setup() = 0;
  // The terminal's own page (loadHtml) posted to the "terminal" handler: the text fields "cmd", "key" and "srv" of what it
  // posted as compact JSON text ("null" when that was not an object, or its text fields were
  // over 4 KiB in all; fields that are not text are left out), and the view's address when it
  // arrived (empty when none). Nothing else of the value is ever read. The engine does not say which page posted: while a new load
  // is requested the old page still runs, so the address proves nothing about the sender.
  virtual void message(const std::string& bodyJson, const std::string& senderUrl) = 0;
  // A load failed (before or after content arrived, or ran past its time-out).
  virtual void loadFailed(int code, const std::string& description) = 0;
  // The page's content process ended: it crashed (the host ends one that does not answer
  // only when a new page is asked for, or through reloadHung).
  virtual void crashed() = 0;
  // The page stopped answering, and the person chose to reload it rather than wait. The page
  // is to be loaded again (its hung content process is ended by that).
  virtual void reloadHung() { reloadPage(); }
  // The view's main frame committed a new document (the response of a load began to arrive),
  // at url; the document shown before is gone. Same-document navigations are not reported.
  virtual void committed(const std::string& url) { (void)url; }
  // A page asked for a new window; url is empty when the request has none.
  virtual void newWindow(const std::string& url) = 0;
  // A page's alert / confirm; done must be called exactly once, when the dialog has closed.
  virtual void alert(const std::string& text, std::function<void()> done) = 0;
  virtual void confirm(const std::string& text, std::function<void(bool)> done) = 0;
  // A page's prompt, with the text its field holds at first; done gets what the person gave,
  // or nothing when they cancelled; exactly once, when the dialog has closed.
  virtual void prompt(const std::string& text, const std::string& value,
                      std::function<void(std::optional<std::string>)> done) = 0;

  // The "Görünüm" menu's entries that the shell answers (the full screen entry is the host's
  // own). Empty by default, so that a listener that needs none of them need not say so.
  virtual void reloadPage() {}
  // +1 one zoom step larger, -1 one step smaller, 0 back to the actual size.
  virtual void zoom(int step) { (void)step; }
  // The machine's network became available, or stopped being so. Reported on every change
  // the platform sees, so the same value may come several times in a row.
  virtual void network(bool available) { (void)available; }
  // The "Ekran Klavyesi" entry: the person turned the on-screen keyboard on or off.
  virtual void keyboard(bool on) { (void)on; }
  // The person pressed a key, clicked or touched inside the view. The page still gets the
  // event as it would without this report.
  virtual void input() {}
};

// The engine's codes for a load cancelled by a newer one and for a frame load interrupted by
// a policy change: such failures are not failures of the server.
struct Codes {
  int cancelled;
  int interrupted;
  int timedOut;  // what the host reports when a load outlives its time-out
};

// What the shell asks of the platform. Implemented by the GTK host and by the test fake.
class Host {
 public:
  virtual ~Host() = default;
  virtual Codes codes() const = 0;
  // Creates the view (user agent application name, the one user script, the "terminal"
  // handler, scripts may open windows, no swipe navigation) and the window over the work area.
  virtual void createWindow(const std::string& userAgentApp, const std::string& version,
                            const std::string& userScript) = 0;
  virtual void buildMenu() = 0;
  virtual void present() = 0;  // window to the front, key
  // Returns at once; a load whose main document has not arrived (committed) within
  // timeoutSeconds is stopped and reported as loadFailed(codes().timedOut, ...). Images,
  // scripts and fonts still loading after the commit are not timed.
  virtual void loadUrl(const std::string& url, int timeoutSeconds) = 0;
  // The page's URI is then "about:blank". Only pages loaded so find the "terminal" handler: it
  // is registered once no server's page runs any more, before this page's first script, and
  // gone before any page loadUrl asks for arrives.
  virtual void loadHtml(const std::string& html) = 0;
  virtual void runScript(const std::string& js) = 0;   // result ignored
  // The page again, timed like loadUrl.
  virtual void reload(int timeoutSeconds) = 0;
  virtual std::string url() const = 0;                 // empty when nothing is loaded
  // A modal dialog transient for the window: title line, text and buttons (the first is the
  // default; none means one default button). done gets the index of the button that closed
  // it, or -1 when it was closed otherwise.
  virtual void dialog(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                      std::function<void(int)> done) = 0;
  // The same with a text field under the text, holding value at first; done gets the button's
  // index (or -1) and what the field holds then. The field takes the on-screen keys while the
  // dialog stands, when they are on; the dialog is then not modal, so that they can be reached.
  virtual void ask(const std::string& title, const std::string& text, const std::string& value,
                   const std::vector<std::string>& buttons, std::function<void(int, const std::string&)> done) = 0;
  virtual void quit() = 0;

  // Runs fn once on the main context after ms milliseconds, never inside this call; the
  // answer names the timer for cancel. Timers die with the host.
  virtual unsigned after(unsigned ms, std::function<void()> fn) = 0;
  virtual void cancel(unsigned timer) = 0;  // a timer that has run or is unknown is ignored
  // The view's zoom, 1.0 being the page's own size; it stays for every later page.
  virtual void setZoom(double level) = 0;
  // The on-screen keyboard on or off for every later field. Until this is called the host
  // decides: on in the kiosk session and on a machine with a touch screen and no keyboard.
  virtual void setKeyboard(bool on) = 0;

  // For one watcher of the start besides the shell (an installed update's report that it came
  // up). shown runs once, when the view has been on the screen with its first document
  // committed (at once when that already holds); ending runs at the application's end, with
  // whether the view was ever on the screen. A later call replaces both.
  virtual void watchStart(std::function<void()> shown, std::function<void(bool wasShown)> ending) {
    (void)shown;
    (void)ending;
  }
};

}  // namespace host
