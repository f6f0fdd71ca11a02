#include "shell/host/gtk_host.h"

#include "core/files.h"
#include "shell/host/downloads.h"
#include "shell/host/keyboard.h"
#include "shell/host/print.h"
#include "shell/host/screen.h"
#include "shell/host/style.h"
#include "shell/host/touch.h"
#include "shell/host/web_view.h"

namespace host {
namespace {

constexpr char windowTitle[] = "Lumavesta";
// A quit waits this long at the most for a print on its way to the printer, and says so.
constexpr unsigned printWaitMs = 30000;
constexpr char printWaitLine[] = "çıkış yazdırmanın bitmesini bekliyor";
constexpr int fallbackWidth = 1280;
constexpr int fallbackHeight = 800;

}  // namespace

GtkHost::GtkHost(GtkApplication* app, bool kiosk)
    : app_(GRef<GtkApplication>::retain(app)), kiosk_(kiosk), menu_(app, *this) {
  dialogs_.setLarge(kiosk);
}

GtkHost::~GtkHost() {
  downloads_.reset();
  dialogs_.close();
  printing_.reset();
  view_.reset();
  timers_.clear();
  network_.stop();
  start_.stop();
  windowHandlers_.clear();
  maximizer_.reset();
  activate_.reset();
}

int GtkHost::run(Events& events) {
  attach(events);
  return g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
}

void GtkHost::attach(Events& events) {
  // Set before the signal is connected: onActivate, createWindow and the menu's events() all
  // dereference this pointer without a check.
  events_ = &events;
  activate_ = Connection(app_.get(), "activate", G_CALLBACK(&GtkHost::onActivate), this);
}

GtkWindow* GtkHost::window() const { return window_.get(); }
WebKitWebView* GtkHost::view() const { return view_ ? view_->get() : nullptr; }

Codes GtkHost::codes() const { return WebView::codes(); }

void GtkHost::onActivate(GApplication*, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  // The first activation is the launch; every later one is another launch of the program
  // handed over by the session bus, or the desktop asking to show it again.
  noThrow([&] {
    if (!self->window_) {
      self->events_->started();
      self->network_.start(*self->events_);
    } else
      self->events_->reopen();
  });
}

void GtkHost::buildMenu() { menu_.build(); }

void GtkHost::createWindow(const std::string& userAgentApp, const std::string& version,
                           const std::string& userScript) {
  if (window_) return;  // one window and one view for the whole run

  WebView::Hooks hooks{
      .committed = [this] { start_.committed(); },
      .mapped = [this] { start_.mapped(); },
      .touched =
          [this] {
            if (keyboard_) keyboard_->touched();
          },
      .gone = [this] { viewGone(); },
  };
  view_ = std::make_unique<WebView>(*events_, dialogs_, std::move(hooks), userAgentApp, version, userScript);
  view_->setKiosk(kiosk_);
  WebKitWebView* view = view_->get();
  printing_ = std::make_unique<Printing>(
      view, kiosk_,
      Printing::Hooks{.busy = [this](bool begin) { if (view_) view_->personBusy(begin); },
                      .window = [this] { return window_.get(); },
                      .notice = [this](const std::string& text) { dialog(windowTitle, text, {}, nullptr); }});
  downloads_ = std::make_unique<Downloads>(webkit_web_view_get_network_session(view), dialogs_,
                                           [this] { return window_.get(); }, kiosk_);

  window_ = GRef<GtkWindow>::retain(GTK_WINDOW(gtk_application_window_new(app_.get())));
  GtkWindow* win = window_.get();
  windowHandlers_.emplace_back(win, "destroy", G_CALLBACK(&GtkHost::onWindowDestroy), this);
  gtk_window_set_title(win, windowTitle);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), TRUE);
  menu_.addKeys(win);
  // The on-screen keyboard under the view: the page area gives up the room the keys take.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
  gtk_box_append(GTK_BOX(column), GTK_WIDGET(view));
  keyboard_ = std::make_unique<Keyboard>(view, [this] {
    if (events_) events_->input();
  });
  gtk_box_append(GTK_BOX(column), keyboard_->widget());
  gtk_window_set_child(win, column);
  keyboard_->setOn(keyboardOn_.value_or(kiosk_ || touchOnly(gtk_widget_get_display(GTK_WIDGET(win)))));
  showKeyboardState();

  if (kiosk_) gtk_widget_add_css_class(GTK_WIDGET(win), "kiosk");
  css_ = style(win);

  if (kiosk_) {
    windowHandlers_.push_back(fillOutput(win));
    return;
  }
  auto area = workArea();
  gtk_window_set_default_size(win, area ? area->width : fallbackWidth, area ? area->height : fallbackHeight);
  maximizer_ = std::make_unique<Maximizer>(win);
}

void GtkHost::present() {
  if (window_) gtk_window_present(window_.get());
}

void GtkHost::onWindowDestroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  // May run a second time after the view's own gone hook: by then page_ is empty and keyboard_ is
  // null.
  self->viewGone();  // the view goes with its window, if not before it
  self->maximizer_.reset();
  // This also drops the connection whose handler is running now; GLib allows a handler to be
  // disconnected during its own emission.
  self->windowHandlers_.clear();
}

void GtkHost::viewGone() {
  // Nothing may reach the view afterwards.
  dialogs_.closePage();
  printing_.reset();
  if (view_) view_->release();
  keyboard_.reset();
}

void GtkHost::loadUrl(const std::string& url, int timeoutSeconds) {
  if (view_) view_->loadUrl(url, timeoutSeconds);
}

void GtkHost::loadHtml(const std::string& html) {
  if (view_) view_->loadHtml(html);
}

void GtkHost::runScript(const std::string& js) {
  if (view_) view_->runScript(js);
}

void GtkHost::reload(int timeoutSeconds) {
  if (view_) view_->reload(timeoutSeconds);
}

std::string GtkHost::url() const { return view_ ? view_->url() : std::string(); }

void GtkHost::setZoom(double level) {
  if (view_) view_->setZoom(level);
}

void GtkHost::edit(const char* command) {
  if (view_) view_->edit(command);
}

void GtkHost::dialog(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                     std::function<void(int)> done) {
  dialogs_.show(window_.get(), title, text, buttons, std::move(done));
}

void GtkHost::ask(const std::string& title, const std::string& text, const std::string& value,
                  const std::vector<std::string>& buttons, std::function<void(int, const std::string&)> done) {
  const bool keys = keyboard_ && keyboard_->on();
  dialogs_.ask(window_.get(), title, text, value, buttons, std::move(done), !keys, [this, keys](GtkEditable* field) {
    if (keys && keyboard_) keyboard_->attach(field);
  });
}

void GtkHost::quit() {
  // A print the person asked for would be lost with the engine: the terminal ends once it has
  // reached the printer, or after printWaitMs at the most (a printer that never takes it).
  auto end = [this] {
    quitWait_.reset();
    g_application_quit(G_APPLICATION(app_.get()));
  };
  if (!printing_ || !printing_->whenSent(end)) return end();
  if (quitWait_.pending()) return;
  T::log(printWaitLine);
  quitWait_.start(printWaitMs, end);
}

unsigned GtkHost::after(unsigned ms, std::function<void()> fn) { return timers_.after(ms, std::move(fn)); }

void GtkHost::cancel(unsigned timer) { timers_.cancel(timer); }

void GtkHost::watchStart(std::function<void()> shown, std::function<void(bool)> ending) {
  start_.watch(G_APPLICATION(app_.get()), std::move(shown), std::move(ending));
}

void GtkHost::toggleFullScreen() {
  if (!window_) return;
  // The kiosk's window has nothing behind it to go back to.
  if (kiosk_) {
    gtk_window_fullscreen(window_.get());
    return;
  }
  if (gtk_window_is_fullscreen(window_.get()))
    gtk_window_unfullscreen(window_.get());
  else
    gtk_window_fullscreen(window_.get());
}

void GtkHost::setKeyboard(bool on) {
  // Remembered even when there is no keyboard yet; createWindow applies it once the keyboard is
  // made.
  keyboardOn_ = on;
  if (keyboard_) keyboard_->setOn(on);
  showKeyboardState();
}

void GtkHost::showKeyboardState() {
  // The keyboard's own state counts when there is one, since createWindow may have turned it on by
  // default. Before that the mark shows the remembered choice, or off when there is none.
  menu_.check(Menu::keyboardAction, keyboard_ ? keyboard_->on() : keyboardOn_.value_or(false));
}

}  // namespace host
