/*
 * Checks the text of the setup page as strings, without running its script. A value takes two
 * steps into the page: Term::js turns it into a quoted literal, and Term::fill puts the literals
 * in place of the template's placeholders. The plain tests take these steps and the template one
 * at a time. The ShowSetup tests go through term.showSetup and read the finished pages from
 * host.htmls.
 */
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "fixture.h"
#include "settings.h"

namespace {

// Counts matches that do not overlap: "aa" is found once in "aaa". The needle must not be empty,
// since the search moves on by its length.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// What the page's script reads back from a literal.
std::string parsed(const std::string& literal) { return nlohmann::json::parse("[" + literal + "]").at(0); }

// Two demands on each literal: the exact bytes, and that parsing gives the input back. For
// example, a backslash and a slash become four characters between the quotes, as each gets a
// backslash in front.
TEST(Js, Literals) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", R"("")"},
      {"192.168.1.10:8095", R"("192.168.1.10:8095")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {"\x01", R"("\u0001")"},
      {"</script>", R"("\u003c\/script>")"},
      {"<!--<script>", R"("\u003c!--\u003cscript>")"},
      {"http://a/b", R"("http:\/\/a\/b")"},
      {R"(\/)", R"("\\\/")"},
      {"Kayıtlı şğüöçİ dükkânın… ·", R"("Kayıtlı şğüöçİ dükkânın… ·")"},
  };
  for (auto& r : rows) {
    const std::string lit = Term::js(r.in);
    EXPECT_EQ(lit, r.out) << "input: [" << r.in << "]";
    EXPECT_EQ(parsed(lit), r.in) << "input: [" << r.in << "]";
  }
}

// The bytes ef bf bd are U+FFFD in UTF-8. The strings are split before b because b is a hex digit
// and would be read as part of the escape.
TEST(Js, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(Term::js("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
}

// Values go in as they are, so any quotes come from the caller's literal. The last row shows that
// only the whole placeholder in the middle is replaced and the pieces around it stay.
TEST(Fill, ReplacesEachPlaceholder) {
  struct Row {
    std::string page, cur, err, ver, out;
  } rows[] = {
      {"<a>__CUR__|__ERR__|__VER__</a>", R"("1")", R"("x")", "1.4.2", R"(<a>"1"|"x"|1.4.2</a>)"},
      {"__VER__ __ERR__ __CUR__ __CUR__", "c", "e", "v", "v e c c"},
      {"no placeholder", "c", "e", "v", "no placeholder"},
      {"__CUR____ERR__", "c", "e", "v", "ce"},
      // Inserted values are not scanned again.
      {"__CUR__;__ERR__;__VER__", R"("__ERR__")", R"("__VER__")", "__CUR__", R"("__ERR__";"__VER__";__CUR__)"},
      {"__CU__CUR__R__", "x", "e", "v", "__CUxR__"},
  };
  for (auto& r : rows)
    EXPECT_EQ(Term::fill(r.page, r.cur, r.err, r.ver), r.out) << "page: [" << r.page << "]";
  // The page's secret goes where "__KEY__" stands, and is not scanned again either.
  struct KeyRow {
    std::string page, cur, key, out;
  } keyRows[] = {
      {"k=__KEY__;c=__CUR__", R"("1")", R"("ab12")", R"(k="ab12";c="1")"},
      {"__CUR__|__KEY__", R"("__KEY__")", R"("s")", R"("__KEY__"|"s")"},
      {"__KEY__", "c", R"("__CUR__")", R"("__CUR__")"},
  };
  for (auto& r : keyRows)
    EXPECT_EQ(Term::fill(r.page, r.cur, "e", "v", r.key), r.out) << "page: [" << r.page << "]";
}

TEST(SetupHtml, HoldsEachPlaceholderOnceAndTheSettings) {
  const std::string_view html = Term::setupHtml;
  for (const char* p : {"__CUR__", "__ERR__", "__VER__", "__KEY__"}) EXPECT_EQ(count(html, p), 1u) << p;
  // This bars the character from the whole template, so a CSS at-rule would fail here too.
  EXPECT_EQ(count(html, "@"), 0u) << "a build-time setting was left unfilled";
  // The two literals sit in the script, the version right after the footer's text.
  const size_t script = html.find("<script>");
  const size_t end = html.find("</script>");
  ASSERT_NE(script, std::string_view::npos);
  EXPECT_EQ(count(html, "</script"), 1u);
  // A missing text gives npos, which is greater than script and would pass here; the comparison
  // with end on the next line catches that case.
  EXPECT_GT(html.find("var CUR=__CUR__;"), script);
  EXPECT_LT(html.find("var CUR=__CUR__;"), end);
  EXPECT_GT(html.find("var ERR=__ERR__;"), script);
  EXPECT_LT(html.find("var ERR=__ERR__;"), end);
  EXPECT_GT(html.find("var KEY=__KEY__;"), script);
  EXPECT_LT(html.find("var KEY=__KEY__;"), end);
  EXPECT_NE(html.find(std::string(" ") + settings::vendor + " \u00b7 Lumavesta v__VER__</div>"), std::string_view::npos);
  EXPECT_NE(html.find(std::string("placeholder=\"Kasa: 192.168.1.10:8095 \u00b7 Bulut: firma.") + settings::cloudDomain +
                      "\""),
            std::string_view::npos);
}

TEST(SetupHtml, Texts) {
  // Every text the user sees, byte for byte.
  const std::string_view html = Term::setupHtml;
  for (const char* text : {
           "<html lang=\"tr\">",
           "<meta charset=\"utf-8\">",
           "<title>Lumavesta</title>",
           "<h1>Lumavesta</h1>",
           "<div class=\"tag\">Garson ve Reyon Terminali</div>",
           "<div id=\"err\"></div>",
           "<button id=\"bulBtn\" class=\"ghost\" onclick=\"bul()\">Kasayı ağda bul</button>",
           "<div id=\"kasalar\"></div>",
           "<label class=\"lbl\" for=\"srv\">YA DA ADRESİ YAZIN</label>",
           "<button id=\"goBtn\" class=\"main\" onclick=\"go()\">Bağlan</button>",
           "<div class=\"foot\">\u00a9 <span id=\"yr\"></span> ",
           "'Kasa aranıyor\u2026'",
           "'Bağlanılıyor\u2026'",
           "'Yeniden ara'",
           "'Bağlan'",
           "Bu ağda kasa bulunamadı. Kasanın açık olduğundan ve bu bilgisayarın dükkânın ağına bağlı olduğundan emin "
           "olun ya da adresi aşağıya yazın.",
           "window.webkit.messageHandlers.terminal.postMessage(o)",
           "window.__lvReply=function(m)",
       })
    EXPECT_EQ(count(html, text), 1u) << text;
}

class ShowSetup : public ShellTest {};

TEST_F(ShowSetup, FillsAndLoads) {
  term.showSetup(std::nullopt, std::nullopt);
  term.showSetup(std::string("192.168.1.10:8095"), std::string("Kasa \"kapalı\""));
  ASSERT_EQ(host.htmls.size(), 2u);
  const std::string& empty = host.htmls[0];
  EXPECT_NE(empty.find("var CUR=\"\";\nvar ERR=\"\";\n"), std::string::npos);
  EXPECT_NE(empty.find(" \u00b7 Lumavesta v" + T::version() + "</div>"), std::string::npos);
  // Four placeholders of 7 characters go, 28 in all. In come two empty literals of 2 quotes each,
  // the version, and a key of 32 characters in 2 quotes: 10 more than the template, plus the
  // version's length.
  EXPECT_EQ(empty.size(), Term::setupHtml.size() - 4 * 7 + 2 + 2 + T::version().size() + 2 + 32);
  EXPECT_NE(host.htmls[1].find("var CUR=\"192.168.1.10:8095\";\nvar ERR=\"Kasa \\\"kapalı\\\"\";\n"), std::string::npos);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ShowSetup, HostileValuesStayInsideTheirLiterals) {
  for (const std::string v : {"</script><b>x", "<!--<script>", "a\"b\\c\nd", "__ERR__", "__VER__"}) {
    term.showSetup(v, v);
    const std::string& html = host.htmls.back();
    EXPECT_EQ(count(html, "</script"), 1u) << v;
    // In HTML, a comment opening followed by a script tag inside a script makes the parser pass
    // over the next closing tag, so the opening must not appear even within a literal.
    EXPECT_EQ(count(html, "<!--"), 0u) << v;
    EXPECT_NE(html.find("var CUR=" + Term::js(v) + ";\nvar ERR=" + Term::js(v) + ";\n"), std::string::npos) << v;
  }
}

}  // namespace
