// The setup page's own script, run in the web engine's JavaScript engine (JavaScriptCore,
// no display) over a small stand-in for the few DOM calls it makes. The page in the real
// view is checked end to end elsewhere; this pins the script's logic and the literals the
// shell writes into it.
#include <jsc/jsc.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "fixture.h"

namespace {

// Elements by id with the properties the script touches; postMessage records into sent.
constexpr char dom[] = R"JS(
var sent = [];
var window = globalThis;
window.webkit = {messageHandlers: {terminal: {postMessage: function(o) { sent.push(JSON.parse(JSON.stringify(o))); }}}};
function El() { this.textContent = ''; this.innerHTML = ''; this.value = ''; this.disabled = false;
  this.style = {display: ''}; this.attrs = {}; this.on = {}; this.kids = []; }
El.prototype.addEventListener = function(type, f) { (this.on[type] = this.on[type] || []).push(f); };
El.prototype.fire = function(type, e) { (this.on[type] || []).forEach(function(f) { f.call(this, e || {}); }, this); };
El.prototype.getAttribute = function(n) { return this.attrs[n]; };
// Only what the script asks: the register buttons it has just written.
El.prototype.querySelectorAll = function(sel) {
  if (sel !== '.k') throw new Error('selector ' + sel);
  var re = /<button class="k" data-i="([^"]*)">/g, m;
  this.kids = [];
  while ((m = re.exec(this.innerHTML))) { var k = new El(); k.attrs['data-i'] = m[1]; this.kids.push(k); }
  return this.kids;
};
var els = {};
['err', 'bulBtn', 'kasalar', 'srv', 'goBtn', 'yr'].forEach(function(id) { els[id] = new El(); });
els.bulBtn.textContent = 'Kasayı ağda bul';  // as in the markup
els.goBtn.textContent = 'Bağlan';
var document = {getElementById: function(id) { return els[id] || null; }};
function state() {
  return JSON.stringify({sent: sent, cur: CUR, err: ERR, yr: String(els.yr.textContent), srv: els.srv.value,
    errText: els.err.textContent, errShown: els.err.style.display, bul: [els.bulBtn.textContent, els.bulBtn.disabled],
    go: [els.goBtn.textContent, els.goBtn.disabled], list: els.kasalar.innerHTML});
}
)JS";

// The secret the shell writes into the page; the page sends it with every message.
constexpr char pageKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Each object has a script context of its own, so globals such as sent and CUR start afresh.
// Building one already runs the script's load step, which posts the first search. A test then acts
// through run, with a reply or a fired event, and reads the outcome with state.
class Page {
 public:
  // Fills the template as the shell does and runs its script.
  Page(const std::string& cur, const std::string& err)
      : Page(Term::fill(Term::setupHtml, Term::js(cur), Term::js(err), T::version(), Term::js(pageKey))) {}
  // jsc_context_new hands its reference to the caller, so adopt takes it over without adding
  // another.
  explicit Page(const std::string& html) : ctx_(GRef<JSCContext>::adopt(jsc_context_new())) {
    // The HTML tokenizer ends the script element at the first "</script".
    const size_t open = html.find("<script>") + 8;
    run(dom);
    // The cut ends at the first closing tag in the whole text, so a value that holds one must
    // arrive escaped. Otherwise the script would break off in the middle of a literal and fail to
    // parse here.
    run(html.substr(open, html.find("</script") - open));
  }
  // Runs code; an uncaught exception fails the test.
  std::string run(const std::string& code) {
    auto v = GRef<JSCValue>::adopt(jsc_context_evaluate(ctx_.get(), code.c_str(), static_cast<gssize>(code.size())));
    // The context keeps the exception and only lends it out, so it is not freed here; the report
    // is a new string, which GPtr frees.
    if (JSCException* e = jsc_context_get_exception(ctx_.get())) {
      GPtr<gchar> report(jsc_exception_report(e));
      ADD_FAILURE() << "script error: " << report.get();
      // Left in place, the same exception would be reported again by the next run.
      jsc_context_clear_exception(ctx_.get());
      // ADD_FAILURE lets the test go on, so something must be returned. If state() gets this empty
      // text, its JSON parse throws.
      return {};
    }
    GPtr<gchar> text(jsc_value_to_string(v.get()));
    return text ? text.get() : "";
  }
  // A snapshot passed as JSON text: later changes do not show in it, so a test calls this again
  // after each step.
  nlohmann::json state() { return nlohmann::json::parse(run("state()")); }

 private:
  GRef<JSCContext> ctx_;
};

// A button's text and its disabled flag, in the order the script side's state() lists them. A
// plain string first makes this a JSON array, not an object.
const nlohmann::json searching = {"Kasa aranıyor…", true};
const nlohmann::json connectIdle = {"Bağlan", false};
const nlohmann::json connecting = {"Bağlanılıyor…", true};
// A list of pairs makes a JSON object. The key is the bare value, since the script has already
// read the literal.
const nlohmann::json bulMsg = {{"cmd", "bul"}, {"key", pageKey}};

// Each row makes the whole trip: Term::js writes the literal, Term::fill puts it into the page,
// the engine reads it back, and the result must equal the input. Quotes, line feeds, closing tags
// and placeholder names must all survive.
TEST(PageScript, LoadReadsTheLiteralsAndStartsASearch) {
  struct Row {
    std::string cur, err;
  } rows[] = {
      {"", ""},
      {"192.168.1.10:8095", ""},
      {"", Term::loadFailedText},
      {"a\"b\\c\nd", "</script><script>alert(1)</script>"},
      {"<!--<script>", "'; x='"},
      {"__ERR__", "__VER__ \u2028 \u2029 ş"},
  };
  std::time_t now = std::time(nullptr);
  const std::string year = std::to_string(std::localtime(&now)->tm_year + 1900);
  for (auto& r : rows) {
    const std::string input = "cur [" + r.cur + "] err [" + r.err + "]";
    Page p(r.cur, r.err);
    auto s = p.state();
    EXPECT_EQ(s["cur"], r.cur) << input;
    EXPECT_EQ(s["err"], r.err) << input;
    EXPECT_EQ(s["srv"], r.cur) << input;
    EXPECT_EQ(s["errText"], r.err) << input;
    EXPECT_EQ(s["errShown"], r.err.empty() ? "" : "block") << input;
    EXPECT_EQ(s["yr"], year) << input;
    EXPECT_EQ(s["sent"], nlohmann::json::array({bulMsg})) << input;
    EXPECT_EQ(s["bul"], searching) << input;
    EXPECT_EQ(s["go"], connectIdle) << input;
    EXPECT_EQ(s["list"], "") << input;
  }
}

// The reply is pasted in as a script expression. A missing list counts as an empty one. A single
// register fills the address field only if that was empty, and with two registers the field stays
// empty.
TEST(PageScript, SearchReplies) {
  const std::string note =
      "<div class=\"note\">Bu ağda kasa bulunamadı. Kasanın açık olduğundan ve bu bilgisayarın dükkânın ağına bağlı "
      "olduğundan emin olun ya da adresi aşağıya yazın.</div>";
  struct Row {
    std::string cur, reply, list, srv;
  } rows[] = {
      {"", R"({"cmd":"bul","list":[]})", note, ""},
      {"", R"({"cmd":"bul"})", note, ""},
      {"", R"({"cmd":"bul","list":[{"name":"Kasa <1> & 'ön'","ip":"10.0.0.5","port":8095}]})",
       R"(<button class="k" data-i="0">Kasa &#60;1&#62; &#38; &#39;ön&#39;<small>10.0.0.5:8095</small></button>)",
       "10.0.0.5:8095"},
      {"10.0.0.9:81", R"({"cmd":"bul","list":[{"name":"K","ip":"10.0.0.5","port":8095}]})",
       R"(<button class="k" data-i="0">K<small>10.0.0.5:8095</small></button>)", "10.0.0.9:81"},
      {"", R"({"cmd":"bul","list":[{"name":"A","ip":"10.0.0.5","port":8095},{"name":"B\"","ip":"10.0.0.6","port":81}]})",
       R"(<button class="k" data-i="0">A<small>10.0.0.5:8095</small></button>)"
       R"(<button class="k" data-i="1">B&#34;<small>10.0.0.6:81</small></button>)",
       ""},
  };
  for (auto& r : rows) {
    Page p(r.cur, "");
    p.run("__lvReply(" + r.reply + ")");
    auto s = p.state();
    EXPECT_EQ(s["bul"], nlohmann::json({"Yeniden ara", false})) << r.reply;
    // The list is read from innerHTML, so the name's markup characters must come out as decimal
    // character references: 60 for the less-than sign, 39 for the apostrophe.
    EXPECT_EQ(s["list"], r.list) << r.reply;
    EXPECT_EQ(s["srv"], r.srv) << r.reply;
    EXPECT_EQ(s["sent"], nlohmann::json::array({bulMsg})) << "no connect on its own: " << r.reply;
    EXPECT_EQ(s["go"], connectIdle) << r.reply;
  }
}

TEST(PageScript, ClickingARegisterConnectsToIt) {
  Page p("10.0.0.9:81", "");
  p.run(R"(__lvReply({"cmd":"bul","list":[{"name":"A","ip":"10.0.0.5","port":8095},{"name":"B","ip":"10.0.0.6","port":81}]}))");
  // kids holds the buttons from the script's last querySelectorAll call, with their handlers.
  // Index 1 is the second register, whose address must replace the one already in the field.
  p.run("els.kasalar.kids[1].fire('click')");
  auto s = p.state();
  EXPECT_EQ(s["srv"], "10.0.0.6:81");
  EXPECT_EQ(s["sent"].back(), nlohmann::json({{"cmd", "baglan"}, {"srv", "10.0.0.6:81"}, {"key", pageKey}}));
  EXPECT_EQ(s["go"], connecting);
}

TEST(PageScript, ConnectAndItsError) {
  Page p("", "eski hata");
  p.run("els.srv.value = '  firma ';");
  p.run("go()");
  auto s = p.state();
  EXPECT_EQ(s["sent"].back(), nlohmann::json({{"cmd", "baglan"}, {"srv", "  firma "}, {"key", pageKey}})) << "sent untrimmed";
  EXPECT_EQ(s["go"], connecting);
  EXPECT_EQ(s["errShown"], "none");
  // Enter connects again, even while the button is disabled.
  p.run("els.srv.fire('keydown', {key: 'Enter'}); els.srv.fire('keydown', {key: 'a'});");
  // The search at load, the connect from go() and the one from Enter; the key 'a' adds none.
  EXPECT_EQ(p.state()["sent"].size(), 3u);

  p.run(R"(__lvReply({"cmd":"hata","msg":"Bu adreste Orbeno Kasa bulunamadı."}))");
  s = p.state();
  EXPECT_EQ(s["go"], connectIdle);
  EXPECT_EQ(s["errText"], "Bu adreste Orbeno Kasa bulunamadı.");
  EXPECT_EQ(s["errShown"], "block");
  EXPECT_EQ(s["bul"], searching) << "an error leaves the search button alone";
}

// The empty row calls __lvReply with no argument, and null has no fields to read; an exception on
// either would fail the test in run. Commands are matched by case, so BUL is not bul.
TEST(PageScript, OtherRepliesChangeNothing) {
  for (const char* reply : {"", "null", "{}", R"({"cmd":"x"})", R"({"cmd":"BUL","list":[]})"}) {
    Page p("", "");
    const auto before = p.state();
    p.run(std::string("__lvReply(") + reply + ")");
    EXPECT_EQ(p.state(), before) << reply;
  }
}

class PageReplies : public ShellTest {};

// Joins both ends: term.reply builds the script text, host.scripts records it, and the page's
// script runs it unchanged.
TEST_F(PageReplies, TheShellsRepliesArriveIntact) {
  const std::string msg = "a\"b\\c\nd</script>ş 'Garson' \u2028";
  term.reply({{"cmd", "hata"}, {"msg", msg}});
  term.reply({{"cmd", "bul"}, {"list", {{{"name", "Kasa <b>"}, {"ip", "10.0.0.5"}, {"port", 8095}}}}});
  ASSERT_EQ(host.scripts.size(), 2u);
  Page p("", "");
  p.run(host.scripts[0]);
  EXPECT_EQ(p.state()["errText"], msg);
  p.run(host.scripts[1]);
  EXPECT_EQ(p.state()["list"], R"(<button class="k" data-i="0">Kasa &#60;b&#62;<small>10.0.0.5:8095</small></button>)");
}

}  // namespace
