#include "shell/host/gtk_host.h"

#include <utility>

#include "shell/host/keyboard.h"
#include "shell/host/render.h"
#include "shell/host/screen.h"

namespace host {
namespace {

constexpr char windowTitle[] = "Lumavesta";
constexpr char handlerName[] = "terminal";
constexpr char background[] = "#0D2A44";
constexpr int fallbackWidth = 1280;
constexpr int fallbackHeight = 800;
// A load stopped by the host's own timer; the code is the one the network stack gives for a
// socket time-out, so a log reader sees the same cause either way.
constexpr int timedOutCode = G_IO_ERROR_TIMED_OUT;
constexpr char timedOutText[] = "İstek zaman aşımına uğradı.";

// A content process that has not answered the view for this long is ended, which the shell
// sees as a crash (and reloads, within its crash limit): a page whose script never returns
// would otherwise hold the terminal for good. One that stops answering while the shell waits
// for a page it asked for is ended at once: the person is waiting for it.
constexpr unsigned hangMs = 10'000;

// What the shell reads of a page's message, taken from the script value before anything is
// converted: a page may post a value of any size, and only a small object with these text
// fields can ever be obeyed. It runs in the host's own script context, not in the page.
// Anything else comes back as null and is dropped.
constexpr char messageFields[] =
    "(function(m){if(m===null||typeof m!=='object'||Array.isArray(m))return null;"
    "var o={},n=0,ks=['cmd','key','srv'];for(var i=0;i<ks.length;i++){var v=m[ks[i]];"
    "if(typeof v!=='string')continue;n+=v.length;if(n>4096)return null;o[ks[i]]=v;}"
    "return JSON.stringify(o);})";

constexpr char settingsEntry[] = "Bağlantı Ayarı…";
constexpr char quitEntry[] = "Lumavesta'dan Çık";
constexpr char appMenu[] = "Lumavesta";  // the application menu carries the program's name
constexpr char editMenu[] = "Düzen";

// One menu action: name, entry text, accelerator, and the editing command it runs on the view
// (null for the two that are not editing commands).
struct Entry {
  const char* action;
  const char* label;
  const char* accel;
  const char* editing;
};
constexpr Entry setupEntry{"setup", settingsEntry, "<Control>comma", nullptr};
constexpr Entry quitAction{"quit", quitEntry, "<Control>q", nullptr};
constexpr Entry editEntries[] = {
    {"cut", "Kes", "<Control>x", WEBKIT_EDITING_COMMAND_CUT},
    {"copy", "Kopyala", "<Control>c", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", "Yapıştır", "<Control>v", WEBKIT_EDITING_COMMAND_PASTE},
    {"select-all", "Tümünü Seç", "<Control>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
};

std::string detailed(const char* action) { return std::string("app.") + action; }

}  // namespace

// ---- GtkHost ----

struct GtkHost::Dialog {
  GRef<GtkWindow> window;
  Connection response;
  std::function<void(int)> done;
};

GtkHost::GtkHost(GtkApplication* app, bool kiosk) : app_(GRef<GtkApplication>::retain(app)), kiosk_(kiosk) {}

GtkHost::~GtkHost() {
  // Dialogs still open at the end are closed without an answer: whoever waited is gone too.
  for (auto& d : dialogs_) {
    d->response.reset();
    gtk_window_destroy(d->window.get());
  }
  dialogs_.clear();
  closePageDialogs();
  loadTimer_.reset();
  timers_.clear();
  network_.reset();
  start_.shutdown.reset();
  viewHandlers_.clear();
  actionHandlers_.clear();
  activate_.reset();
}

int GtkHost::run(Events& events) {
  attach(events);
  return g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
}

void GtkHost::attach(Events& events) {
  events_ = &events;
  activate_ = Connection(app_.get(), "activate", G_CALLBACK(&GtkHost::onActivate), this);
}

GtkWindow* GtkHost::window() const { return window_.get(); }
WebKitWebView* GtkHost::view() const { return view_.get(); }

Codes GtkHost::codes() const {
  return {WEBKIT_NETWORK_ERROR_CANCELLED, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, timedOutCode};
}

void GtkHost::onActivate(GApplication*, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  // The first activation is the launch; every later one is another launch of the program
  // handed over by the session bus, or the desktop asking to show it again.
  guarded([&] {
    if (!self->window_) {
      self->events_->started();
      self->watchNetwork();
    } else
      self->events_->reopen();
  });
}

void GtkHost::buildMenu() {
  if (menuBuilt_) return;
  menuBuilt_ = true;
  GtkApplication* app = app_.get();

  auto add = [&](const Entry& e) {
    auto action = GRef<GSimpleAction>::adopt(g_simple_action_new(e.action, nullptr));
    actionHandlers_.emplace_back(action.get(), "activate", G_CALLBACK(&GtkHost::onAction), this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
    const char* accels[] = {e.accel, nullptr};
    gtk_application_set_accels_for_action(app, detailed(e.action).c_str(), accels);
    actions_.push_back(std::move(action));
  };

  // Sections draw the separator between the settings entry and the quit entry.
  auto settings = GRef<GMenu>::adopt(g_menu_new());
  add(setupEntry);
  g_menu_append(settings.get(), setupEntry.label, detailed(setupEntry.action).c_str());
  auto quitting = GRef<GMenu>::adopt(g_menu_new());
  add(quitAction);
  g_menu_append(quitting.get(), quitAction.label, detailed(quitAction.action).c_str());
  auto first = GRef<GMenu>::adopt(g_menu_new());
  g_menu_append_section(first.get(), nullptr, G_MENU_MODEL(settings.get()));
  g_menu_append_section(first.get(), nullptr, G_MENU_MODEL(quitting.get()));

  auto edit = GRef<GMenu>::adopt(g_menu_new());
  for (const auto& e : editEntries) {
    add(e);
    g_menu_append(edit.get(), e.label, detailed(e.action).c_str());
  }

  auto bar = GRef<GMenu>::adopt(g_menu_new());
  g_menu_append_submenu(bar.get(), appMenu, G_MENU_MODEL(first.get()));
  g_menu_append_submenu(bar.get(), editMenu, G_MENU_MODEL(edit.get()));
  addViewMenu(bar.get());
  gtk_application_set_menubar(app, G_MENU_MODEL(bar.get()));
}

void GtkHost::onAction(GSimpleAction* action, GVariant*, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  std::string name = g_action_get_name(G_ACTION(action));
  guarded([&] {
    if (name == setupEntry.action) {
      self->events_->setup();
    } else if (name == quitAction.action) {
      self->quit();
    } else if (self->view_) {
      for (const auto& e : editEntries)
        if (name == e.action) webkit_web_view_execute_editing_command(self->view_.get(), e.editing);
    }
  });
}

void GtkHost::createWindow(const std::string& userAgentApp, const std::string& version,
                           const std::string& userScript) {
  if (window_) return;  // one window and one view for the whole run

  auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_user_agent_with_application_details(settings.get(), userAgentApp.c_str(), version.c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  applyRender(settings.get());

  content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  GPtr<WebKitUserScript> script(webkit_user_script_new(userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                       nullptr));
  webkit_user_content_manager_add_script(content_.get(), script.get());
  // Connected before the handler is registered, so that no early message is lost.
  viewHandlers_.emplace_back(content_.get(), "script-message-received::terminal", G_CALLBACK(&GtkHost::onMessage),
                             this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), handlerName, nullptr);

  view_ = GRef<WebKitWebView>::retain(WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "settings", settings.get(), "user-content-manager", content_.get(), nullptr)));
  WebKitWebView* view = view_.get();
  viewHandlers_.emplace_back(view, "notify::is-loading", G_CALLBACK(&GtkHost::onLoading), this);
  viewHandlers_.emplace_back(view, "load-changed", G_CALLBACK(&GtkHost::onLoadChanged), this);
  viewHandlers_.emplace_back(view, "load-failed", G_CALLBACK(&GtkHost::onLoadFailed), this);
  viewHandlers_.emplace_back(view, "web-process-terminated", G_CALLBACK(&GtkHost::onTerminated), this);
  viewHandlers_.emplace_back(view, "notify::is-web-process-responsive", G_CALLBACK(&GtkHost::onResponsive), this);
  viewHandlers_.emplace_back(view, "create", G_CALLBACK(&GtkHost::onCreate), this);
  viewHandlers_.emplace_back(view, "script-dialog", G_CALLBACK(&GtkHost::onScriptDialog), this);
  viewHandlers_.emplace_back(view, "destroy", G_CALLBACK(&GtkHost::onDestroy), this);
  viewHandlers_.emplace_back(view, "map", G_CALLBACK(&GtkHost::onMap), this);

  // Sees every event on its way to the view and lets it through: the shell only learns that the
  // person is at work.
  GtkEventController* hands = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(hands, GTK_PHASE_CAPTURE);
  viewHandlers_.emplace_back(hands, "event", G_CALLBACK(&GtkHost::onEvent), this);
  gtk_widget_add_controller(GTK_WIDGET(view), hands);  // the view owns it

  // Pages keep the engine's white, as in a browser: a page without a background of its own (an
  // error page, a receipt) is drawn dark on light. The setup page paints its own.

  window_ = GRef<GtkWindow>::retain(GTK_WINDOW(gtk_application_window_new(app_.get())));
  GtkWindow* win = window_.get();
  viewHandlers_.emplace_back(win, "destroy", G_CALLBACK(&GtkHost::onDestroy), this);
  gtk_window_set_title(win, windowTitle);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), TRUE);
  addViewKeys(win);
  // The on-screen keyboard under the view: the page area gives up the room the keys take.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
  gtk_box_append(GTK_BOX(column), GTK_WIDGET(view));
  keyboard_ = std::make_unique<Keyboard>(view);
  gtk_box_append(GTK_BOX(column), keyboard_->widget());
  gtk_window_set_child(win, column);
  keyboard_->setOn(keyboardOn_.value_or(kiosk_ || touchOnly(gtk_widget_get_display(GTK_WIDGET(win)))));
  showKeyboardState();

  // The window's own colour is the menu bar's and shows wherever the view does not cover it.
  css_ = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  // The menu bar sits on that colour too, so its titles are drawn light; the menus that
  // drop down keep the theme's own look. The on-screen keys sit on it as well, each large
  // enough for a finger.
  std::string rule = std::string("window.lumavesta { background-color: ") + background +
                     "; } window.lumavesta menubar > item { color: rgba(255,255,255,.85); }"
                     " window.lumavesta .keys { padding: 8px; }"
                     " window.lumavesta .keys button { min-height: 52px; padding: 0; font-size: 22px;"
                     " color: #fff; background: rgba(255,255,255,.12); border: 1px solid rgba(255,255,255,.22);"
                     " border-radius: 10px; box-shadow: none; }"
                     " window.lumavesta .keys button:active, window.lumavesta .keys button.on {"
                     " background: rgba(255,255,255,.35); }";
  gtk_css_provider_load_from_data(css_.get(), rule.c_str(), -1);
  gtk_widget_add_css_class(GTK_WIDGET(win), "lumavesta");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(win)),
                                             GTK_STYLE_PROVIDER(css_.get()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  G_GNUC_END_IGNORE_DEPRECATIONS

  if (kiosk_) {
    fillOutput(win);
    return;
  }
  auto area = workArea();
  gtk_window_set_default_size(win, area ? area->width : fallbackWidth, area ? area->height : fallbackHeight);
  maximize(win);
}

void GtkHost::present() {
  if (window_) gtk_window_present(window_.get());
}

void GtkHost::onDestroy(GtkWidget*, gpointer p) { static_cast<GtkHost*>(p)->viewGone(); }

void GtkHost::viewGone() {
  // The view goes with its window (or before it); nothing may reach it afterwards.
  closePageDialogs();
  loadTimer_.reset();
  hangTimer_.reset();
  viewHandlers_.clear();
  keyboard_.reset();
  view_ = GRef<WebKitWebView>();
}

void GtkHost::closePageDialogs() {
  for (auto& weak : pageDialogs_) {
    if (auto held = weak.lock()) {
      if (*held) webkit_script_dialog_close(held->get());
      held->reset();
    }
  }
  pageDialogs_.clear();
}

void GtkHost::loadUrl(const std::string& url, int timeoutSeconds) {
  if (!view_) return;
  asked();
  webkit_web_view_load_uri(view_.get(), url.c_str());
  timeLoad(timeoutSeconds);
}

void GtkHost::timeLoad(int timeoutSeconds) {
  if (timeoutSeconds > 0)
    loadTimer_.start(static_cast<unsigned>(timeoutSeconds) * 1000u, [this] { timedOut(); });
  else
    loadTimer_.reset();
}

void GtkHost::loadHtml(const std::string& html) {
  if (!view_) return;
  asked();
  loadTimer_.reset();  // the page being replaced no longer counts
  webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
}

void GtkHost::asked() {
  waiting_ = true;
  // A process that has already stopped answering would never show what is asked for now. It
  // is ended without a word to the shell: the new request replaces its page anyway, in a new
  // process.
  if (!webkit_web_view_get_is_web_process_responsive(view_.get())) {
    quietEnd_ = true;
    endHung();
  }
}

void GtkHost::onResponsive(WebKitWebView* view, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  if (webkit_web_view_get_is_web_process_responsive(view))
    self->hangTimer_.reset();
  else if (self->waiting_)
    self->endHung();
  else
    self->hangTimer_.start(hangMs, [self] { self->endHung(); });
}

void GtkHost::endHung() {
  hangTimer_.reset();
  if (view_ && !webkit_web_view_get_is_web_process_responsive(view_.get()))
    webkit_web_view_terminate_web_process(view_.get());  // reported as onTerminated
}

void GtkHost::runScript(const std::string& js) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_.get(), js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkHost::reload(int timeoutSeconds) {
  if (!view_) return;
  asked();
  if (!view_) return;
  // Once the content process has ended, the engine's reload does nothing (the view may even
  // have forgotten its address): the page is loaded afresh from the address it had.
  const char* uri = webkit_web_view_get_uri(view_.get());
  std::string again = uri && *uri ? uri : committedUrl_;
  if (processGone_ && !again.empty())
    webkit_web_view_load_uri(view_.get(), again.c_str());
  else
    webkit_web_view_reload(view_.get());
  timeLoad(timeoutSeconds);
}

std::string GtkHost::url() const {
  if (!failedUrl_.empty()) return failedUrl_;
  const char* uri = view_ ? webkit_web_view_get_uri(view_.get()) : nullptr;
  return uri && *uri ? uri : committedUrl_;
}

void GtkHost::onLoading(WebKitWebView* view, GParamSpec*, gpointer p) {
  // The view is idle only when every load, including one
  // that replaced a cancelled one, has ended. A late end of a replaced load leaves it busy.
  auto* self = static_cast<GtkHost*>(p);
  if (!webkit_web_view_is_loading(view)) self->loadTimer_.reset();
}

void GtkHost::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkHost*>(p);
  // The time-out is on the request for the page: once its document has arrived, a font or a
  // script that never answers no longer takes the page away.
  self->loadTimer_.reset();
  self->waiting_ = false;
  self->quietEnd_ = false;
  const char* uri = webkit_web_view_get_uri(view);
  self->committedUrl_ = uri ? uri : "";
  self->processGone_ = false;
  std::string url = self->committedUrl_;
  guarded([&] { self->events_->committed(url); });
  self->start_.committed = true;
  self->startSeen();
}

void GtkHost::timedOut() {
  if (!view_) return;
  // Stopping makes the engine report the load as cancelled, which the shell ignores; the
  // time-out itself is reported here, through the same path as every other failure.
  std::string failed = url();
  webkit_web_view_stop_loading(view_.get());
  report(timedOutCode, timedOutText, failed);
}

gboolean GtkHost::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  int code = error ? error->code : 0;
  std::string text = error && error->message ? error->message : "";
  self->report(code, text, uri ? uri : self->url());
  return TRUE;  // no error page of the engine's own
}

void GtkHost::report(int code, const std::string& text, const std::string& failed) {
  failedUrl_ = failed;
  guarded([&] { events_->loadFailed(code, text); });
  failedUrl_.clear();
}

gboolean GtkHost::onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer p) {
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
      if (auto* keys = static_cast<GtkHost*>(p)->keyboard_.get()) keys->touched();
      [[fallthrough]];
    case GDK_KEY_PRESS:
      guarded([&] { static_cast<GtkHost*>(p)->events_->input(); });
      break;
    default:
      break;
  }
  return GDK_EVENT_PROPAGATE;
}

void GtkHost::onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  self->processGone_ = true;
  self->hangTimer_.reset();
  if (std::exchange(self->quietEnd_, false)) return;
  self->waiting_ = false;
  guarded([&] { self->events_->crashed(); });
}

GtkWidget* GtkHost::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string url = uri ? uri : "";
  guarded([&] { self->events_->newWindow(url); });
  return nullptr;  // never a second view
}

gboolean GtkHost::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const char* message = webkit_script_dialog_get_message(dialog);
  std::string text = message ? message : "";
  // Held until the shell answers; the page's script waits in its call until then. A second
  // answer finds nothing left to close.
  auto held = std::make_shared<GPtr<WebKitScriptDialog>>(webkit_script_dialog_ref(dialog));
  std::erase_if(self->pageDialogs_, [](auto& weak) { return weak.expired(); });
  self->pageDialogs_.push_back(held);
  guarded([&] {
    if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
      self->events_->alert(text, [held] {
        if (*held) webkit_script_dialog_close(held->get());
        held->reset();
      });
    } else {
      self->events_->confirm(text, [held](bool yes) {
        if (!*held) return;
        webkit_script_dialog_confirm_set_confirmed(held->get(), yes);
        webkit_script_dialog_close(held->get());
        held->reset();
      });
    }
  });
  return TRUE;
}

namespace {

// The message's fields as compact JSON text, or "null" when it is not a small object.
std::string messageBody(JSCValue* value) {
  if (!value) return "null";
  JSCContext* context = jsc_value_get_context(value);
  auto fields = GRef<JSCValue>::adopt(jsc_context_evaluate(context, messageFields, -1));
  GRef<JSCValue> small;
  if (fields && jsc_value_is_function(fields.get()))
    small = GRef<JSCValue>::adopt(jsc_value_function_call(fields.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE));
  jsc_context_clear_exception(context);
  if (!small || !jsc_value_is_string(small.get())) return "null";
  GPtr<gchar> text(jsc_value_to_string(small.get()));
  return text ? text.get() : "null";
}

}  // namespace

void GtkHost::onMessage(WebKitUserContentManager*, JSCValue* value, gpointer p) {
  auto* self = static_cast<GtkHost*>(p);
  // The engine does not tell which frame posted; the main frame's address stands for it.
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_.get()) : nullptr;
  std::string body = messageBody(value);
  std::string sender = uri ? uri : "";
  guarded([&] { self->events_->message(body, sender); });
}

void GtkHost::dialog(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                     std::function<void(int)> done) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* w = gtk_message_dialog_new(window_.get(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                        buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", text.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(w), buttons[i].c_str(), int(i));
  gtk_dialog_set_default_response(GTK_DIALOG(w), buttons.empty() ? GTK_RESPONSE_OK : 0);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(w), title.c_str());

  auto d = std::make_unique<Dialog>();
  d->window = GRef<GtkWindow>::retain(GTK_WINDOW(w));
  d->response = Connection(w, "response", G_CALLBACK(&GtkHost::onDialogResponse), this);
  d->done = std::move(done);
  dialogs_.push_back(std::move(d));
  gtk_window_present(GTK_WINDOW(w));
}

void GtkHost::onDialogResponse(GtkDialog* dialog, int response, gpointer p) {
  // Buttons answer with their index; the single default button answers OK; closing the
  // dialog in any other way (Escape, the close button) answers a negative code.
  int index = response >= 0 ? response : response == GTK_RESPONSE_OK ? 0 : -1;
  static_cast<GtkHost*>(p)->answer(dialog, index);
}

void GtkHost::answer(GtkDialog* dialog, int index) {
  for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
    if ((*it)->window.get() != GTK_WINDOW(dialog)) continue;
    std::unique_ptr<Dialog> d = std::move(*it);
    dialogs_.erase(it);
    d->response.reset();
    gtk_window_destroy(d->window.get());
    guarded([&] {
      if (d->done) d->done(index);
    });
    return;
  }
}

void GtkHost::quit() { g_application_quit(G_APPLICATION(app_.get())); }

}  // namespace host
