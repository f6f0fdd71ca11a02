#include "shell/host/web_view.h"

#include <string_view>
#include <utility>

#include "shell/host/render.h"

namespace host {
namespace {

constexpr char handlerName[] = "terminal";
// A load stopped by the host's own timer; the code is the one the network stack gives for a
// socket time-out, so a log reader sees the same cause either way.
constexpr int timedOutCode = G_IO_ERROR_TIMED_OUT;
constexpr char timedOutText[] = "İstek zaman aşımına uğradı.";

// A content process that has not answered the view for this long, with nobody waiting on a
// dialog of its page, gets the person's choice: wait, or reload (which ends it). A page busy
// for a few seconds, or blocked by a register that answers late, comes back by itself, and
// the choice goes with it; a page whose script never returns would otherwise hold the terminal
// for good. One that stops answering while the shell waits for a page it asked for is ended at
// once: the person is waiting for that page, and the old one goes anyway.
constexpr unsigned hangMs = 10'000;
constexpr char hungTitle[] = "Sayfa yanıt vermiyor";
constexpr char hungText[] =
    "Sayfa bir süredir yanıt vermiyor. Biraz bekleyebilir ya da sayfayı yeniden yükleyebilirsiniz.";
constexpr char waitButton[] = "Bekle";
constexpr char reloadButton[] = "Yeniden Yükle";

// What the shell reads of a page's message, taken from the script value before anything is
// converted: a page may post a value of any size, and only a small object with these text
// fields can ever be obeyed. It runs in the host's own script context, not in the page.
// Anything else comes back as null and is dropped.
constexpr char messageFields[] =
    "(function(m){if(m===null||typeof m!=='object'||Array.isArray(m))return null;"
    "var o={},n=0,ks=['cmd','key','srv'];for(var i=0;i<ks.length;i++){var v=m[ks[i]];"
    "if(typeof v!=='string')continue;n+=v.length;if(n>4096)return null;o[ks[i]]=v;}"
    "return JSON.stringify(o);})";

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

WebView::WebView(Events& events, Dialogs& dialogs, Hooks hooks, const std::string& userAgentApp,
                 const std::string& version, const std::string& userScript)
    : events_(events), dialogs_(dialogs), hooks_(std::move(hooks)) {
  // A register serves a handful of pages again and again: WebKit's moderate cache keeps them
  // as fast as its browser cache does, for less memory (docs/performance.md, bench_shell_heavy).
  // Set before the first view starts a content process.
  webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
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
  // Connected for good; the handler itself is registered only while a page of the terminal's
  // own stands (openBridge).
  handlers_.emplace_back(content_.get(), "script-message-received::terminal", G_CALLBACK(&WebView::onMessage), this);

  view_ = GRef<WebKitWebView>::retain(WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "settings", settings.get(), "user-content-manager", content_.get(), nullptr)));
  WebKitWebView* view = view_.get();
  handlers_.emplace_back(view, "load-changed", G_CALLBACK(&WebView::onLoadChanged), this);
  handlers_.emplace_back(view, "load-failed", G_CALLBACK(&WebView::onLoadFailed), this);
  handlers_.emplace_back(view, "web-process-terminated", G_CALLBACK(&WebView::onTerminated), this);
  handlers_.emplace_back(view, "notify::is-web-process-responsive", G_CALLBACK(&WebView::onResponsive), this);
  handlers_.emplace_back(view, "create", G_CALLBACK(&WebView::onCreate), this);
  handlers_.emplace_back(view, "script-dialog", G_CALLBACK(&WebView::onScriptDialog), this);
  handlers_.emplace_back(view, "run-file-chooser", G_CALLBACK(&WebView::onFileChooser), this);
  handlers_.emplace_back(view, "destroy", G_CALLBACK(&WebView::onDestroy), this);
  handlers_.emplace_back(view, "map", G_CALLBACK(&WebView::onMap), this);

  // Sees every event on its way to the view and lets it through: the shell only learns that the
  // person is at work.
  GtkEventController* hands = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(hands, GTK_PHASE_CAPTURE);
  handlers_.emplace_back(hands, "event", G_CALLBACK(&WebView::onEvent), this);
  gtk_widget_add_controller(GTK_WIDGET(view), hands);  // the view owns it

  // Pages keep the engine's white, as in a browser: a page without a background of its own (an
  // error page, a receipt) is drawn dark on light. The setup page paints its own.
}

Codes WebView::codes() {
  return {WEBKIT_NETWORK_ERROR_CANCELLED, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, timedOutCode};
}

void WebView::release() {
  loadTimer_.reset();
  hangTimer_.reset();
  hideChoice();
  handlers_.clear();
  view_ = GRef<WebKitWebView>();
}

void WebView::onDestroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  noThrow([&] { self->hooks_.gone(); });
}

void WebView::onMap(GtkWidget*, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  noThrow([&] { self->hooks_.mapped(); });
}

// ---- loading ----

void WebView::loadUrl(const std::string& url, int timeoutSeconds) {
  if (!view_) return;
  closeBridge();  // before the server's page can run a line
  asked();
  webkit_web_view_load_uri(view_.get(), url.c_str());
  timeLoad(timeoutSeconds);
}

void WebView::timeLoad(int timeoutSeconds) {
  if (timeoutSeconds > 0)
    loadTimer_.start(static_cast<unsigned>(timeoutSeconds) * 1000u, [this] { timedOut(); });
  else
    loadTimer_.reset();
}

void WebView::loadHtml(const std::string& html) {
  if (!view_) return;
  asked();
  loadTimer_.reset();  // the page being replaced no longer counts
  if (bridge_) {
    // A page of the terminal's own stands: no server's script runs beside the handler.
    pendingHtml_.reset();
    webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
    return;
  }
  // A server's page still runs until the new document commits, and would see the handler from
  // the moment it is registered. An empty document goes first; once it has taken the server
  // page's place, the handler is registered and the page itself loaded (onLoadChanged).
  pendingHtml_ = html;
  webkit_web_view_load_html(view_.get(), "", nullptr);
}

void WebView::openBridge() {
  if (bridge_ || !content_) return;
  webkit_user_content_manager_register_script_message_handler(content_.get(), handlerName, nullptr);
  bridge_ = true;
}

void WebView::closeBridge() {
  pendingHtml_.reset();
  if (!bridge_) return;
  bridge_ = false;
  if (content_) webkit_user_content_manager_unregister_script_message_handler(content_.get(), handlerName, nullptr);
}

void WebView::asked() {
  waiting_ = true;
  hideChoice();
  // A process that has already stopped answering would never show what is asked for now. It
  // is ended without a word to the shell: the new request replaces its page anyway, in a new
  // process.
  if (!webkit_web_view_get_is_web_process_responsive(view_.get())) {
    quietEnd_ = true;
    endHung();
  }
}

void WebView::onResponsive(WebKitWebView* view, GParamSpec*, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    self->hangTimer_.reset();
    self->hideChoice();
  } else if (self->waiting_) {
    self->endHung();
  } else {
    self->watchHung();
  }
}

void WebView::watchHung() {
  hangTimer_.reset();
  if (busy_ > 0 || !view_ || webkit_web_view_get_is_web_process_responsive(view_.get())) return;
  hangTimer_.start(hangMs, [this] { offerChoice(); });
}

void WebView::personBusy(bool begin) {
  if (begin) {
    ++busy_;
    hangTimer_.reset();
    hideChoice();
  } else if (busy_ > 0 && --busy_ == 0) {
    watchHung();  // counted from now: the person has only just answered
  }
}

void WebView::offerChoice() {
  if (choice_ || busy_ > 0 || !view_ || webkit_web_view_get_is_web_process_responsive(view_.get())) return;
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view_.get()));
  // Not modal: the menu's "Bağlantı Ayarı…" stays at hand beside it.
  choice_ = dialogs_.show(
      root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr, hungTitle, hungText, {waitButton, reloadButton},
      [this](int button) {
        choice_ = 0;
        if (button == 1)
          events_.reloadHung();
        else
          watchHung();  // asked again if it still has not answered a while from now
      },
      false);
}

void WebView::hideChoice() {
  if (choice_) dialogs_.dismiss(std::exchange(choice_, 0u));
}

void WebView::endHung() {
  hangTimer_.reset();
  hideChoice();
  if (view_ && !webkit_web_view_get_is_web_process_responsive(view_.get()))
    webkit_web_view_terminate_web_process(view_.get());  // reported as onTerminated
}

void WebView::runScript(const std::string& js) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_.get(), js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebView::reload(int timeoutSeconds) {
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

std::string WebView::url() const {
  if (!failedUrl_.empty()) return failedUrl_;
  const char* uri = view_ ? webkit_web_view_get_uri(view_.get()) : nullptr;
  return uri && *uri ? uri : committedUrl_;
}

void WebView::setZoom(double level) {
  if (view_) webkit_web_view_set_zoom_level(view_.get(), level);
}

void WebView::edit(const char* command) {
  if (view_) webkit_web_view_execute_editing_command(view_.get(), command);
}

void WebView::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<WebView*>(p);
  const char* uri = webkit_web_view_get_uri(view);
  const bool blank = uri && std::string_view(uri) == "about:blank";
  if (self->pendingHtml_) {
    // The empty document that stands between a server's page and the terminal's own (or, when
    // the server's page navigated itself meanwhile, its new document, which is replaced in the
    // same way). Neither is a page the shell asked for, so neither is reported.
    if (blank) {
      std::string html = std::move(*self->pendingHtml_);
      self->pendingHtml_.reset();
      self->openBridge();
      webkit_web_view_load_html(view, html.c_str(), nullptr);
    } else {
      webkit_web_view_load_html(view, "", nullptr);
    }
    return;
  }
  // Only the terminal's own page, loaded from a text, talks to it: whatever else commits loses
  // the handler.
  if (!blank) self->closeBridge();
  // The time-out is on the request for the page: once its document has arrived, a font or a
  // script that never answers no longer takes the page away.
  self->loadTimer_.reset();
  self->waiting_ = false;
  self->quietEnd_ = false;
  noThrow([&] {
    self->committedUrl_ = uri ? uri : "";
    self->processGone_ = false;
    std::string url = self->committedUrl_;
    noThrow([&] { self->events_.committed(url); });
    self->hooks_.committed();
  });
}

void WebView::timedOut() {
  // Whether the view still loads is asked only now. When a load replaces one still under way, the
  // engine reports the view idle between the end of the old load and the start of the new, so an
  // end of loading seen earlier may belong to the replaced load; a load that ended without a
  // commit or a failure (a fragment of the same page) leaves the view idle here.
  if (!view_ || !webkit_web_view_is_loading(view_.get())) return;
  // Stopping makes the engine report the load as cancelled, which the shell ignores; the
  // time-out itself is reported here, through the same path as every other failure.
  std::string failed = url();
  webkit_web_view_stop_loading(view_.get());
  report(timedOutCode, timedOutText, failed);
}

gboolean WebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  // A load that failed has nothing left to time out (a download the page asked for ends this way
  // too); a cancelled one was replaced or stopped, and the timer, if any, is the newer load's.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) self->loadTimer_.reset();
  noThrow([&] {
    int code = error ? error->code : 0;
    std::string text = error && error->message ? error->message : "";
    self->report(code, text, uri ? uri : self->url());
  });
  return TRUE;  // no error page of the engine's own
}

void WebView::report(int code, const std::string& text, const std::string& failed) {
  failedUrl_ = failed;
  noThrow([&] { events_.loadFailed(code, text); });
  failedUrl_.clear();
}

// ---- the rest of what the view tells ----

gboolean WebView::onEvent(GtkEventControllerLegacy*, GdkEvent* event, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
      noThrow([&] { self->hooks_.touched(); });
      [[fallthrough]];
    case GDK_KEY_PRESS:
      noThrow([&] { self->events_.input(); });
      break;
    default:
      break;
  }
  return GDK_EVENT_PROPAGATE;
}

void WebView::onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  self->processGone_ = true;
  self->hangTimer_.reset();
  self->hideChoice();
  if (std::exchange(self->quietEnd_, false)) return;
  self->waiting_ = false;
  noThrow([&] { self->events_.crashed(); });
}

GtkWidget* WebView::onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  noThrow([&] {
    std::string url = uri ? uri : "";
    self->events_.newWindow(url);
  });
  return nullptr;  // never a second view
}

gboolean WebView::onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  if (!self->kiosk_) return FALSE;  // the engine's own file browser, as in a browser
  // The page's input stays empty, as when a person cancels the browser.
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

gboolean WebView::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  bool held = false;
  noThrow([&] { held = self->dialogs_.page(dialog, self->events_, [self](bool on) { self->personBusy(on); }); });
  return held;
}

void WebView::onMessage(WebKitUserContentManager*, JSCValue* value, gpointer p) {
  auto* self = static_cast<WebView*>(p);
  // The engine does not tell which frame posted; the main frame's address stands for it.
  const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_.get()) : nullptr;
  noThrow([&] {
    std::string body = messageBody(value);
    std::string sender = uri ? uri : "";
    self->events_.message(body, sender);
  });
}

}  // namespace host
