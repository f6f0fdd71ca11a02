// The GTK host on its own in the real engine: what it promises the shell behind host::Host,
// checked with a recording shell, loopback servers and the view itself. Each test gets a fresh
// application, window and view in this process and drives the main context itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/host/gtk_host.h"
#include "shell/host/keyboard.h"
#include "shell/term.h"
#include "tests/support/servers.h"

// Last: X11's headers define macros that clash with names in the ones above.
#include <gdk/x11/gdkx.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Marks each frame it runs in, before the frame's own scripts.
constexpr char userScript[] = "window.__lvMark = 'ok';";

struct Recorder : host::Events {
  host::GtkHost* host = nullptr;
  int startedN = 0, reopenN = 0, setupN = 0, crashedN = 0;
  bool follow = false;
  std::string script = userScript;  // the view's user script
  std::vector<std::pair<std::string, std::string>> messages;  // body, sender
  std::vector<std::pair<int, std::string>> failures;
  std::vector<std::string> failedUrls;
  std::vector<std::string> newWindows, alerts, confirms;
  std::function<void()> alertDone;
  std::function<void(bool)> confirmDone;

  void started() override {
    ++startedN;
    host->buildMenu();
    host->createWindow("LumavestaTerminal", "9.8.7", script);
    host->present();
  }
  void reopen() override { ++reopenN; }
  void setup() override { ++setupN; }
  void message(const std::string& body, const std::string& sender) override { messages.emplace_back(body, sender); }
  void loadFailed(int code, const std::string& text) override {
    failures.emplace_back(code, text);
    failedUrls.push_back(host->url());  // what the shell writes into its log line
  }
  void crashed() override { ++crashedN; }
  int reloadN = 0, inputN = 0;
  void reloadPage() override {
    ++reloadN;
    host->reload(60);  // what the shell does for a server's page
  }
  void input() override { ++inputN; }
  std::vector<std::string> commits;
  void committed(const std::string& url) override { commits.push_back(url); }
  void newWindow(const std::string& url) override {
    newWindows.push_back(url);
    if (follow) host->loadUrl(url, 60);  // what the shell does, from inside the engine's request
  }
  void alert(const std::string& text, std::function<void()> done) override {
    alerts.push_back(text);
    alertDone = std::move(done);
  }
  void confirm(const std::string& text, std::function<void(bool)> done) override {
    confirms.push_back(text);
    confirmDone = std::move(done);
  }
  std::vector<std::pair<std::string, std::string>> prompts;  // text, value
  std::function<void(std::optional<std::string>)> promptDone;
  void prompt(const std::string& text, const std::string& value,
              std::function<void(std::optional<std::string>)> done) override {
    prompts.emplace_back(text, value);
    promptDone = std::move(done);
  }
  // Failures other than a cancelled load (a load replaced by a newer one).
  std::vector<std::pair<int, std::string>> real() const {
    std::vector<std::pair<int, std::string>> out;
    for (auto& f : failures)
      if (f.first != WEBKIT_NETWORK_ERROR_CANCELLED) out.push_back(f);
    return out;
  }
};

// Warnings and criticals logged through g_log while it lives (g_return_if_fail among them): how
// GTK and GLib tell of a call on an object that is gone.
class Complaints {
 public:
  Complaints() { previous_ = g_log_set_default_handler(&Complaints::record, this); }
  ~Complaints() { g_log_set_default_handler(previous_, nullptr); }
  Complaints(const Complaints&) = delete;
  Complaints& operator=(const Complaints&) = delete;
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static void record(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
      static_cast<Complaints*>(self)->seen_.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
    g_log_default_handler(domain, level, message, nullptr);
  }
  GLogFunc previous_ = nullptr;
  std::vector<std::string> seen_;
};

class Host : public ::testing::Test {
 protected:
  // One application for the whole run: an application registers once per process. Each test
  // attaches a new host to it, and its first activation makes that host's window.
  static GtkApplication* application() {
    static GRef<GtkApplication> app = [] {
      auto a = GRef<GtkApplication>::adopt(gtk_application_new("app.lumavesta.HostTest", G_APPLICATION_NON_UNIQUE));
      GError* raw = nullptr;
      if (!g_application_register(G_APPLICATION(a.get()), nullptr, &raw)) {
        GPtr<GError> err(raw);
        throw std::runtime_error(std::string("cannot register: ") + (err ? err->message : "?"));
      }
      return a;
    }();
    return app.get();
  }

  void SetUp() override {
    app = GRef<GtkApplication>::retain(application());
    host = std::make_unique<host::GtkHost>(app.get());
    rec.host = host.get();
    host->attach(rec);
    g_application_activate(G_APPLICATION(app.get()));
    ASSERT_NE(host->view(), nullptr);
    ASSERT_TRUE(until([&] { return gtk_widget_get_width(GTK_WIDGET(host->window())) > 0; }, 60s));
  }

  void TearDown() override {
    if (host->window()) gtk_window_destroy(host->window());
    host.reset();
    spin(200ms);
  }

  // Runs the main context until cond holds or the time is over.
  bool until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (!cond()) {
      if (Clock::now() >= end) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void spin(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    until([&] { return Clock::now() >= end; }, d + 1s);
  }

  // The value of a script in the page, as JSON.
  json js(const std::string& code) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    webkit_web_view_evaluate_javascript(
        host->view(), code.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* raw = nullptr;
          auto v = GRef<JSCValue>::adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &raw));
          GPtr<GError> err(raw);
          GPtr<gchar> j(v ? jsc_value_to_json(v.get(), 0) : nullptr);
          o->text = j ? j.get() : "null";
          o->done = true;
        },
        &out);
    if (!until([&] { return out.done; })) throw std::runtime_error("no answer to " + code);
    return json::parse(out.text);
  }

  bool idle() { return !webkit_web_view_is_loading(host->view()); }
  void html(const std::string& page) {
    host->loadHtml(page);
    ASSERT_TRUE(until([&] { return idle() && host->url() == "about:blank"; }));
  }

  GRef<GtkApplication> app;
  std::unique_ptr<host::GtkHost> host;
  Recorder rec;
};

TEST_F(Host, WindowMenuAndActivation) {
  GtkWindow* win = host->window();
  EXPECT_STREQ(gtk_window_get_title(win), "Lumavesta");
  EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(win)), 1280);  // the Xvfb screen, which has no panels
  EXPECT_EQ(gtk_widget_get_height(GTK_WIDGET(win)), 800);
  EXPECT_TRUE(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(win)));
  // The view, and under it the on-screen keyboard, hidden on a desktop with a keyboard.
  GtkWidget* column = gtk_window_get_child(win);
  ASSERT_TRUE(GTK_IS_BOX(column));
  EXPECT_EQ(gtk_widget_get_first_child(column), GTK_WIDGET(host->view()));
  GtkWidget* keys = gtk_widget_get_last_child(column);
  EXPECT_NE(keys, GTK_WIDGET(host->view()));
  EXPECT_FALSE(gtk_widget_get_visible(keys));
  GdkRGBA bg{};
  webkit_web_view_get_background_color(host->view(), &bg);
  EXPECT_EQ(bg.red + bg.green + bg.blue + bg.alpha, 4.0) << "pages keep the engine's white";
  EXPECT_EQ(host->url(), "");

  auto c = host->codes();
  EXPECT_EQ(c.cancelled, WEBKIT_NETWORK_ERROR_CANCELLED);
  EXPECT_EQ(c.interrupted, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  EXPECT_NE(c.timedOut, c.cancelled);
  EXPECT_NE(c.timedOut, c.interrupted);

  // A later activation is a reopen request, never a second start.
  g_application_activate(G_APPLICATION(app.get()));
  EXPECT_EQ(rec.startedN, 1);
  EXPECT_EQ(rec.reopenN, 1);

  g_action_group_activate_action(G_ACTION_GROUP(app.get()), "setup", nullptr);
  EXPECT_EQ(rec.setupN, 1);
}

// A page without a background of its own is drawn as in a browser: dark text on white.
TEST_F(Host, APageWithoutABackgroundIsReadable) {
  html("<body style='margin:0'><h1 style='margin:0;font-size:80px'>kasa</h1></body>");
  spin(500ms);  // drawn
  struct Out {
    bool done = false;
    GRef<GdkTexture> shot;
  } out;
  webkit_web_view_get_snapshot(
      host->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        o->shot = GRef<GdkTexture>::adopt(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr));
        o->done = true;
      },
      &out);
  ASSERT_TRUE(until([&] { return out.done; }));
  ASSERT_TRUE(out.shot);
  const int w = gdk_texture_get_width(out.shot.get()), h = gdk_texture_get_height(out.shot.get());
  std::vector<guchar> px(static_cast<size_t>(w) * h * 4);
  gdk_texture_download(out.shot.get(), px.data(), static_cast<gsize>(w) * 4);
  // Brightness of the lightest and darkest pixel in the band that holds the text.
  int light = 0, dark = 255 * 3;
  for (int y = 0; y < std::min(h, 90); ++y)
    for (int x = 0; x < std::min(w, 400); ++x) {
      const guchar* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const int sum = p[0] + p[1] + p[2];
      light = std::max(light, sum);
      dark = std::min(dark, sum);
    }
  const guchar* corner = &px[(static_cast<size_t>(h - 1) * w + (w - 1)) * 4];
  EXPECT_GT(corner[0] + corner[1] + corner[2], 3 * 240) << "the page's background is not light";
  EXPECT_LT(dark, 3 * 80) << "no dark text";
  EXPECT_GT(light - dark, 3 * 150) << "text and background too alike";
}

TEST_F(Host, EditEntriesWorkOnTheView) {
  html("<input id=a value='kasa 10.0.0.5'><input id=b>");
  auto action = [&](const char* name) {
    g_action_group_activate_action(G_ACTION_GROUP(app.get()), name, nullptr);
    spin(100ms);
  };
  js("document.getElementById('a').focus(); true");
  action("select-all");
  action("copy");
  js("document.getElementById('b').focus(); true");
  action("paste");
  EXPECT_TRUE(until([&] { return js("document.getElementById('b').value") == "kasa 10.0.0.5"; }, 5s));
  js("document.getElementById('a').focus(); true");
  action("select-all");
  action("cut");
  EXPECT_TRUE(until([&] { return js("document.getElementById('a').value") == ""; }, 5s));
}

TEST_F(Host, UserAgentAndUserScriptInEveryFrame) {
  lvtest::Server server;
  std::string agent;
  server.routes().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content("<script>document.title = 'main:' + window.__lvMark;</script><iframe src='/inner'></iframe>",
                     "text/html");
  });
  server.routes().Get("/inner", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<script>document.title = 'inner:' + window.__lvMark;</script>", "text/html");
  });
  server.start();
  host->loadUrl("http://" + server.at() + "/", 60);
  ASSERT_TRUE(until([&] { return idle() && host->url() == "http://" + server.at() + "/"; }));
  EXPECT_EQ(js("document.title"), "main:ok");
  EXPECT_EQ(js("frames[0].document.title"), "inner:ok");
  EXPECT_TRUE(agent.size() > 24 && agent.substr(agent.size() - 24) == " LumavestaTerminal/9.8.7") << agent;
}

// The terminal's page-hardening script as the terminal hands it over: in the engine, the events
// it is about lose their default action and still reach the page's own listeners; others keep
// theirs.
class Hardened : public Host {
 protected:
  void SetUp() override {
    rec.script = std::string(userScript) + std::string(Term::hardeningJs);
    Host::SetUp();
  }
};

TEST_F(Hardened, DefaultActionsGoAndThePageStillHearsTheEvents) {
  html("<div id=t>kasa</div><script>window.heard = [];"
       "['contextmenu', 'dragstart', 'drop', 'click'].forEach(function (type) {"
       "  document.getElementById('t').addEventListener(type, function () { heard.push(type); });"
       "});</script>");
  ASSERT_EQ(js("window.__lvMark"), "ok") << "the user script did not run in the page";
  const json got = js(
      "(function () { var out = {};"
      "  ['contextmenu', 'dragstart', 'drop', 'click'].forEach(function (type) {"
      "    var e = new MouseEvent(type, {bubbles: true, cancelable: true});"
      "    var notPrevented = document.getElementById('t').dispatchEvent(e);"
      "    out[type] = {prevented: !notPrevented && e.defaultPrevented, heard: heard.indexOf(type) >= 0};"
      "  });"
      "  return out; })()");
  for (const char* type : {"contextmenu", "dragstart", "drop"})
    EXPECT_EQ(got[type], json({{"prevented", true}, {"heard", true}})) << type << ": " << got.dump();
  EXPECT_EQ(got["click"], json({{"prevented", false}, {"heard", true}})) << got.dump();
}

// The shell gets only the text fields it can obey (cmd, key, srv) of a small object, read from
// the script value before anything is converted; every other post arrives as null.
TEST_F(Host, MessagesCarryTheirFieldsAsJsonAndThePageAddress) {
  html("<p>kurulum</p>");
  const struct {
    std::string value;  // what the page posts, as a script expression
    std::string body;   // what the shell gets
  } rows[] = {
      {"{cmd: 'baglan', srv: 'şube \"1\"', key: 'k', n: [1, 2.5, null]}",
       R"({"cmd":"baglan","key":"k","srv":"şube \"1\""})"},
      {"{cmd: 'bul'}", R"({"cmd":"bul"})"},
      {"{cmd: 'bul', key: 7, srv: {a: 1}}", R"({"cmd":"bul"})"},  // fields that are not text are left out
      {"{cmd: 'bul', key: 'x'.repeat(4093)}", R"({"cmd":"bul","key":")" + std::string(4093, 'x') + "\"}"},
      {"{cmd: 'bul', key: 'x'.repeat(4094)}", "null"},  // over 4 KiB of text in all
      {"{cmd: 'bul', key: 'x'.repeat(4094), junk: 'y'.repeat(1 << 20)}", "null"},
      {"{cmd: 'bul', key: 'k', junk: 'y'.repeat(1 << 20)}", R"({"cmd":"bul","key":"k"})"},
      {"'bul'", "null"},
      {"['bul']", "null"},
      {"null", "null"},
      {"42", "null"},
  };
  for (const auto& r : rows) {
    rec.messages.clear();
    js("window.webkit.messageHandlers.terminal.postMessage(" + r.value + "); true");
    ASSERT_TRUE(until([&] { return rec.messages.size() == 1; })) << r.value;
    if (r.body == "null")
      EXPECT_EQ(rec.messages[0].first, "null") << r.value;
    else
      EXPECT_EQ(json::parse(rec.messages[0].first), json::parse(r.body)) << r.value;
    EXPECT_EQ(rec.messages[0].second, "about:blank");
  }

  // A server's page finds no handler at all, and what it tries to post never arrives; a page
  // loaded from a text afterwards has it again.
  rec.messages.clear();
  lvtest::Server server;
  server.routes().Get("/p", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<script>try { window.webkit.messageHandlers.terminal.postMessage({cmd: 'bul'});"
                    " document.title = 'gonderildi'; } catch (e) { document.title = 'yok'; }</script>",
                    "text/html");
  });
  server.start();
  const std::string url = "http://" + server.at() + "/p";
  for (int round = 0; round < 2; ++round) {
    host->loadUrl(url, 60);
    ASSERT_TRUE(until([&] { return idle() && host->url() == url; }));
    EXPECT_EQ(js("document.title"), "yok") << "round " << round;
    EXPECT_EQ(js("typeof ((window.webkit || {}).messageHandlers || {}).terminal"), "undefined");
    spin(300ms);
    EXPECT_TRUE(rec.messages.empty());
    html("<p>kurulum</p>");
    js("window.webkit.messageHandlers.terminal.postMessage({cmd: 'bul'}); true");
    ASSERT_TRUE(until([&] { return rec.messages.size() == 1; })) << "round " << round;
    rec.messages.clear();
  }
  // Its own page shown again and again keeps it, and only the documents asked for are reported.
  const size_t commits = rec.commits.size();
  html("<p>kurulum 2</p>");
  js("window.webkit.messageHandlers.terminal.postMessage({cmd: 'bul'}); true");
  EXPECT_TRUE(until([&] { return rec.messages.size() == 1; }));
  EXPECT_EQ(rec.commits.size(), commits + 1);
}

// Clicks and a key on the page, through the X server: the engine finds out that a page no
// longer answers only when it has something to hand it.
void touch(GtkWindow* window) {
  static int n = 0;  // a move with --sync to where the pointer already is never ends
  const std::string xid = std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))));
  const std::string x = std::to_string(300 + (++n % 2) * 10);
  for (auto args : {std::vector<std::string>{"windowfocus", "--sync", xid},
                    std::vector<std::string>{"mousemove", "--sync", "--window", xid, x, "300", "click", "1"},
                    std::vector<std::string>{"key", "a"}}) {
    args.insert(args.begin(), {"timeout", "10", "xdotool"});
    auto r = lvtest::run(args);
    ASSERT_EQ(r.exit, 0) << r.err;
  }
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The hang choice, while it stands.
GtkDialog* hangChoice() {
  GListModel* tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
    auto w = GRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(tops, i)));
    if (!GTK_IS_MESSAGE_DIALOG(w.get()) || !gtk_widget_get_visible(GTK_WIDGET(w.get()))) continue;
    gchar* raw = nullptr;
    g_object_get(w.get(), "text", &raw, nullptr);
    GPtr<gchar> title(raw);
    if (title && std::string(title.get()) == "Sayfa yanıt vermiyor") return GTK_DIALOG(w.get());
  }
  return nullptr;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// A page whose script never returns: ended at once when the shell asks for another page; left
// alone, the person gets the choice about ten seconds after it stopped answering, and the page
// is ended only when they choose to reload it.
TEST_F(Host, AHungPageIsEndedOnlyWhenReplacedOrChosen) {
  lvtest::Server server;
  std::atomic<int> loads{0};
  server.routes().Get("/", [&loads](const httplib::Request&, httplib::Response& res) {
    ++loads;
    res.set_content("<p>kilit</p><script>setTimeout(() => { for (;;) {} }, 300);</script>", "text/html");
  });
  server.start();
  const std::string page = "http://" + server.at() + "/";
  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "the setup page asked for" : "left alone");
    const int before = rec.crashedN;
    host->loadUrl(page, 60);
    ASSERT_TRUE(until([&] { return idle() && host->url() == page; }));
    spin(500ms);
    const auto start = Clock::now();
    if (ask) {
      // Reported as a crash, on which the shell shows what it asked for once more.
      host->loadHtml("<p>kurulum</p>");
      ASSERT_TRUE(until([&] { return rec.crashedN == before + 1; }, 30s)) << "the hung process was never ended";
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("[ figures  ] hung page with a page asked for: ended after %.1f s\n", took);
      host->loadHtml("<p>kurulum</p>");
      EXPECT_TRUE(until([&] { return idle() && host->url() == "about:blank"; }, 10s));
      EXPECT_EQ(js("document.body.textContent"), "kurulum");
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(touch(host->window()));
    ASSERT_TRUE(until([&] { return hangChoice() != nullptr; }, 30s)) << "no choice offered";
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[ figures  ] hung page left alone: the choice after %.1f s\n", took);
    EXPECT_GE(took, 9.0);
    GtkDialog* choice = hangChoice();
    EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(choice)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(choice)), host->window());
    spin(2s);
    EXPECT_EQ(rec.crashedN, before) << "ended while the person was still choosing";
    EXPECT_EQ(rec.reloadN, 0);
    const int loaded = loads;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_dialog_response(choice, 1);  // Yeniden Yükle
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_EQ(rec.reloadN, 1);
    EXPECT_TRUE(until([&] { return loads == loaded + 1; }, 20s)) << "not loaded again";
    EXPECT_TRUE(until([&] { return hangChoice() == nullptr; }, 5s));
    EXPECT_EQ(rec.crashedN, before);
    host->loadHtml("<p>kurulum</p>");  // away from the page before it hangs again
    EXPECT_TRUE(until([&] { return idle() && host->url() == "about:blank"; }, 30s));
  }
}

// A page waiting in its alert for the person is never offered for reload nor ended, however
// long the person takes and however often the page is touched meanwhile.
TEST_F(Host, APageWaitingForThePersonIsLeftAlone) {
  html("<p>uyarı</p>");
  js("setTimeout(function(){ alert('Dikkat'); document.title = 'sonra'; }, 0); true");
  ASSERT_TRUE(until([&] { return rec.alerts.size() == 1; }));
  const auto start = Clock::now();
  while (Clock::now() - start < 16s) {
    ASSERT_NO_FATAL_FAILURE(touch(host->window()));
    spin(1s);
    ASSERT_EQ(hangChoice(), nullptr) << "offered while the alert stood";
  }
  EXPECT_EQ(rec.crashedN, 0);
  rec.alertDone();
  auto title = [&] {
    const char* t = webkit_web_view_get_title(host->view());
    return std::string(t ? t : "");
  };
  EXPECT_TRUE(until([&] { return title() == "sonra"; }, 10s));
  EXPECT_EQ(rec.crashedN, 0);
  EXPECT_EQ(hangChoice(), nullptr);
}

// A tap on an on-screen key is the person at work, as a touch on the page is.
TEST_F(Host, OnScreenKeysCountAsInput) {
  host->setKeyboard(true);
  html("<input id=a>");
  js("document.getElementById('a').focus(); true");
  ASSERT_TRUE(until([&] { return host->keyboard()->shown(); }));
  const int before = rec.inputN;
  g_signal_emit_by_name(host->keyboard()->key("a"), "clicked");
  g_signal_emit_by_name(host->keyboard()->key("enter"), "clicked");
  EXPECT_EQ(rec.inputN, before + 2);
  EXPECT_TRUE(until([&] { return js("document.getElementById('a').value") == "a"; }, 5s));
}

TEST_F(Host, LoadFailuresAreReportedOnceWithTheEnginesCode) {
  lvtest::Refused refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/";
  host->loadUrl(url, 60);
  ASSERT_TRUE(until([&] { return !rec.failures.empty() && idle(); }));
  spin(300ms);
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failedUrls[0], url);
  EXPECT_NE(rec.failures[0].first, WEBKIT_NETWORK_ERROR_CANCELLED);
  EXPECT_FALSE(rec.failures[0].second.empty());
  std::printf("refused connection: code %d, \"%s\"\n", rec.failures[0].first, rec.failures[0].second.c_str());

  // A load replaced by another is reported with the engine's cancelled code.
  lvtest::Silent silent;
  rec.failures.clear();
  host->loadUrl("http://127.0.0.1:" + std::to_string(silent.port()) + "/", 60);
  spin(300ms);
  host->loadHtml("<p>yeni</p>");
  ASSERT_TRUE(until([&] { return !rec.failures.empty() && idle(); }));
  EXPECT_EQ(rec.failures[0].first, WEBKIT_NETWORK_ERROR_CANCELLED);
}

// The host's own timer: a load still unfinished is stopped and reported as timed out, and
// the cancellation that stopping causes never hides that report.
TEST_F(Host, TimeOut) {
  lvtest::Silent silent, other;
  const std::string hang = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const std::string hang2 = "http://127.0.0.1:" + std::to_string(other.port()) + "/";
  const int timedOut = host->codes().timedOut;

  auto start = Clock::now();
  host->loadUrl(hang, 2);
  ASSERT_TRUE(until([&] { return !rec.real().empty(); }, 10s));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  ASSERT_EQ(rec.real().size(), 1u);
  EXPECT_EQ(rec.real()[0].first, timedOut);
  EXPECT_FALSE(rec.real()[0].second.empty());
  EXPECT_EQ(rec.failedUrls.back(), hang);
  EXPECT_TRUE(until([&] { return idle(); }, 5s)) << "the load was not stopped";

  // The late end of a replaced load does not take the timer from the load that replaced it. The
  // first load has reached its server before it is replaced (a fixed pause was not always long
  // enough on a loaded machine).
  std::atomic<int> asked{0};
  lvtest::Gate over;
  lvtest::Server held;
  held.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    over.wait(30s);
    res.set_content("geç", "text/plain");
  });
  held.start();
  lvtest::OpensOnExit release{over};  // before the server waits for its handler
  rec.failures.clear();
  host->loadUrl("http://" + held.at() + "/", 60);
  ASSERT_TRUE(until([&] { return asked > 0; }, 10s));
  host->loadUrl(hang2, 2);
  ASSERT_TRUE(until([&] { return !rec.real().empty(); }, 10s));
  EXPECT_EQ(rec.real()[0].first, timedOut);

  // Nothing is reported for a load that finished in time, nor for one replaced by a page.
  lvtest::Server server;
  server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>hazır</p>", "text/html"); });
  server.start();
  rec.failures.clear();
  host->loadUrl("http://" + server.at() + "/", 2);
  ASSERT_TRUE(until([&] { return idle() && host->url() == "http://" + server.at() + "/"; }));
  host->loadUrl(hang, 2);
  spin(300ms);
  html("<p>kurulum</p>");
  spin(3s);
  EXPECT_TRUE(rec.real().empty()) << rec.real()[0].first << " " << rec.real()[0].second;
}

// The time-out is on the request for the page: once its document has arrived (committed), an
// image that never answers neither takes the page away nor is reported.
TEST_F(Host, TimeOutEndsWhenThePageArrives) {
  lvtest::Silent silent;
  lvtest::Server server;
  const std::string hang = "http://127.0.0.1:" + std::to_string(silent.port()) + "/logo.png";
  server.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>sayfa</p><img src='" + hang + "'><script>document.title = 'geldi';</script>", "text/html");
  });
  server.start();
  const std::string page = "http://" + server.at() + "/";
  // A time-out the document beats even on a loaded machine (at 2 s it did not always).
  host->loadUrl(page, 5);
  ASSERT_TRUE(until([&] { return !rec.commits.empty(); }, 10s)) << rec.real().size();
  EXPECT_EQ(rec.commits.back(), page);
  spin(6s);  // past the time-out, counted from the load
  EXPECT_TRUE(rec.real().empty()) << rec.real()[0].first << " " << rec.real()[0].second;
  EXPECT_EQ(host->url(), page);
  EXPECT_EQ(js("document.title"), "geldi");
  EXPECT_EQ(js("document.images[0].complete"), false) << "the image was not left hanging";

  // A page loaded from a text commits too, at about:blank.
  html("<p>kurulum</p>");
  EXPECT_EQ(rec.commits.back(), "about:blank");
}

TEST_F(Host, CrashNewWindowAndReload) {
  // What the held request's handler waits on, declared before the server: the server's thread
  // may still be inside the handler when the test's end lets them go, until the server stops.
  std::atomic<bool> hold{false};
  std::latch released(1);
  lvtest::Server server;
  int hits = 0;
  server.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<a id=l target=_blank href='/link'>x</a><script>window.open('/opened');</script>", "text/html");
  });
  server.start();
  const std::string base = "http://" + server.at();
  host->loadUrl(base + "/", 60);
  ASSERT_TRUE(until([&] { return idle() && hits == 1 && !rec.newWindows.empty(); }));
  js("document.getElementById('l').click(); true");
  ASSERT_TRUE(until([&] { return rec.newWindows.size() == 2; }));
  EXPECT_EQ(rec.newWindows[0], base + "/opened");
  EXPECT_EQ(rec.newWindows[1], base + "/link");
  EXPECT_EQ(g_list_model_get_n_items(gtk_window_get_toplevels()), 1u) << "a second window was made";

  // Loading the requested address in the same view, right inside the request, opens it there.
  rec.follow = true;
  js("document.getElementById('l').click(); true");
  ASSERT_TRUE(until([&] { return idle() && host->url() == base + "/link"; }));
  EXPECT_EQ(g_list_model_get_n_items(gtk_window_get_toplevels()), 1u);
  rec.follow = false;
  host->loadUrl(base + "/", 60);
  ASSERT_TRUE(until([&] { return idle() && hits == 2; }));

  host->reload(60);
  EXPECT_TRUE(until([&] { return hits == 3 && idle(); }));

  host->runScript("document.title = 'çalıştı'");
  EXPECT_TRUE(until([&] { return js("document.title") == "çalıştı"; }, 5s));

  webkit_web_view_terminate_web_process(host->view());
  EXPECT_TRUE(until([&] { return rec.crashedN == 1; }));
  // The view forgets its address with its content process; the host does not.
  EXPECT_EQ(host->url(), base + "/");
  host->reload(60);
  EXPECT_TRUE(until([&] { return hits == 4 && idle(); })) << "the crashed page was not reloaded";
  EXPECT_EQ(host->url(), base + "/");

  // A reload is timed like a load, after a crash too: a server that takes the request and
  // never answers is reported as timed out.
  server.routes().Get("/tut", [&](const httplib::Request&, httplib::Response& res) {
    if (hold) released.wait();
    res.set_content("<p>tut</p>", "text/html");
  });
  host->loadUrl(base + "/tut", 60);
  ASSERT_TRUE(until([&] { return idle() && host->url() == base + "/tut"; }));
  hold = true;
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "after a crash" : "a live page");
    rec.failures.clear();
    if (crash) {
      webkit_web_view_terminate_web_process(host->view());
      ASSERT_TRUE(until([&] { return rec.crashedN == 2; }));
    }
    host->reload(2);
    ASSERT_TRUE(until([&] { return !rec.real().empty(); }, 10s));
    EXPECT_EQ(rec.real()[0].first, host->codes().timedOut);
    EXPECT_EQ(rec.failedUrls.back(), base + "/tut");
  }
  released.count_down();
}

TEST_F(Host, PageDialogsWaitForTheShell) {
  html("<p>uyarı</p>");
  js("setTimeout(function(){ alert('Dikkat'); document.title = 'sonra'; }, 0); true");
  ASSERT_TRUE(until([&] { return rec.alerts.size() == 1; }));
  EXPECT_EQ(rec.alerts[0], "Dikkat");
  // The page's script is held inside alert(): it cannot even run another script meanwhile,
  // so the view's title, kept outside the page, tells whether it went on.
  auto title = [&] {
    const char* t = webkit_web_view_get_title(host->view());
    return std::string(t ? t : "");
  };
  spin(500ms);
  EXPECT_EQ(title(), "") << "the page went on before the alert was closed";
  Complaints complaints;
  rec.alertDone();
  rec.alertDone();  // a second answer is harmless
  EXPECT_TRUE(until([&] { return title() == "sonra"; }, 5s));

  for (bool yes : {true, false}) {
    js("window.r = 'none'; setTimeout(function(){ window.r = confirm('Emin misiniz?'); }, 0); true");
    ASSERT_TRUE(until([&] { return rec.confirmDone != nullptr; }));
    EXPECT_EQ(rec.confirms.back(), "Emin misiniz?");
    auto done = std::exchange(rec.confirmDone, nullptr);
    done(yes);
    EXPECT_TRUE(until([&] { return js("window.r") == yes; }, 5s)) << yes;
  }

  // A dialog still open when the window goes: the shell's late answer, and a repeat of it, touch
  // nothing that is gone and tell the shell nothing.
  js("setTimeout(function(){ alert('kapanırken'); }, 0); true");
  ASSERT_TRUE(until([&] { return rec.alerts.size() == 2; }));
  gtk_window_destroy(host->window());
  spin(300ms);
  rec.alertDone();
  rec.alertDone();
  spin(300ms);
  EXPECT_EQ(complaints.seen(), std::vector<std::string>{}) << "an answer, the window's end or a late answer reached a dead object";
  EXPECT_EQ(rec.alerts.size(), 2u);
  EXPECT_EQ(rec.confirms.size(), 2u);
  EXPECT_TRUE(rec.real().empty());
  EXPECT_EQ(rec.crashedN, 0);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkDialog* shownDialog() {
  GListModel* tops = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
    auto w = GRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(tops, i)));
    if (GTK_IS_MESSAGE_DIALOG(w.get()) && gtk_widget_get_visible(GTK_WIDGET(w.get()))) return GTK_DIALOG(w.get());
  }
  return nullptr;
}

TEST_F(Host, DialogsAreModalAndAnswerWithTheButtonIndex) {
  struct Row {
    std::vector<std::string> buttons;
    int response;  // what the user does
    int expected;
  };
  const Row rows[] = {
      {{"Güncelle"}, 0, 0},
      {{"Tamam", "Vazgeç"}, 1, 1},
      {{"Tamam", "Vazgeç"}, GTK_RESPONSE_DELETE_EVENT, -1},  // closed without a button
      {{}, GTK_RESPONSE_OK, 0},                               // the one default button
  };
  for (const auto& row : rows) {
    int answer = -100;
    host->dialog("Lumavesta güncellemesi", "Yeni sürüm 2.0 hazır.", row.buttons, [&](int i) { answer = i; });
    GtkDialog* d = nullptr;
    ASSERT_TRUE(until([&] { return (d = shownDialog()) != nullptr; }));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), host->window());
    gchar *rawTitle = nullptr, *rawText = nullptr;
    g_object_get(d, "text", &rawTitle, "secondary-text", &rawText, nullptr);
    GPtr<gchar> title(rawTitle), text(rawText);
    EXPECT_STREQ(title.get(), "Lumavesta güncellemesi");
    EXPECT_STREQ(text.get(), "Yeni sürüm 2.0 hazır.");
    if (!row.buttons.empty()) {
      GtkWidget* first = gtk_dialog_get_widget_for_response(d, 0);
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(first)), row.buttons[0]);
    }
    spin(100ms);
    EXPECT_EQ(answer, -100) << "answered before it was closed";
    gtk_dialog_response(d, row.response);
    EXPECT_TRUE(until([&] { return answer != -100; }, 5s));
    EXPECT_EQ(answer, row.expected) << "buttons " << row.buttons.size() << ", response " << row.response;
    EXPECT_TRUE(until([&] { return shownDialog() == nullptr; }, 5s));
  }
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
