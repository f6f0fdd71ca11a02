// What install --kiosk reads of the machine: XKB's layout list and locale names, as tables.
#include <gtest/gtest.h>

#include "tools/machine.h"

namespace {

using tool::machine::checkKeyboard;
using tool::machine::checkLocale;
using tool::machine::normLocale;
using tool::machine::parseXkbList;

// The shape of evdev.lst: sections, then a name and a description per line; a variant's
// description begins with its layout and a colon.
constexpr char list[] =
    "! model\n  pc105           Generic 105-key PC\n  tr              not a layout: a model\n\n"
    "! layout\n  us              English (US)\n  tr              Turkish\n\n"
    "! variant\n  chr             us: Cherokee\n  f               tr: Turkish (F)\n"
    "  alt             tr: Turkish (Alt-Q)\n\n! option\n  grp             Switching to another layout\n";

// Layouts and variants must come from their own sections: pc105 is a model and grp an option, so
// both are refused. A variant counts only under its own layout, so chr passes for us but not for
// tr. The names offered in a refusal are sorted: the list has f before alt, the message "alt f".
TEST(MachineCheck, KeyboardAgainstTheLayoutList) {
  const auto have = parseXkbList(list);
  struct Row {
    const char* keyboard;
    const char* refusal;  // null: accepted
  } rows[] = {
      {"tr", nullptr},
      {"us", nullptr},
      {"tr(f)", nullptr},
      {"tr(alt)", nullptr},
      {"us(chr)", nullptr},
      {"xx", "this machine's XKB has no layout xx; its layouts: tr us"},
      {"pc105", "no layout pc105"},
      {"grp", "no layout grp"},
      {"tr(chr)", "no variant chr of the layout tr; its variants: alt f"},
      {"us(f)", "no variant f of the layout us; its variants: chr"},
      {"tr(zz)", "its variants: alt f"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.keyboard);
    try {
      checkKeyboard(r.keyboard, have);
      EXPECT_EQ(r.refusal, nullptr) << "accepted";
    } catch (const std::runtime_error& e) {
      // Stops the test before the next line, where find() on a null refusal would read through a
      // null pointer.
      ASSERT_NE(r.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(r.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(MachineCheck, LocaleAgainstTheGeneratedOnes) {
  // Spelled with "utf8", so tr_TR.UTF-8 matches only once its codeset is normalised. A bare tr_TR,
  // or an added @x, remains a different locale and is refused.
  const std::vector<std::string> have = {"C", "C.utf8", "POSIX", "tr_TR.utf8", "de_DE@euro"};
  struct Row {
    const char* locale;
    bool ok;
  } rows[] = {
      {"tr_TR.UTF-8", true}, {"tr_TR.utf8", true}, {"tr_TR.Utf-8", true}, {"C.UTF-8", true},
      {"C", true},           {"de_DE@euro", true}, {"en_US.UTF-8", false}, {"tr_TR", false},
      {"tr_TR.ISO-8859-9", false}, {"tr_TR.UTF-8@x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.locale);
    if (r.ok) {
      EXPECT_NO_THROW(checkLocale(r.locale, have));
    } else {
      try {
        checkLocale(r.locale, have);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        // Here the names keep the order of the vector, unlike the sorted keyboard lists.
        EXPECT_NE(std::string(e.what()).find("its locales: C C.utf8 POSIX tr_TR.utf8 de_DE@euro"), std::string::npos)
            << e.what();
      }
    }
  }
  // Only the codeset between the dot and the @ is rewritten; the modifier stays.
  EXPECT_EQ(normLocale("tr_TR.UTF-8@latin"), "tr_TR.utf8@latin");
}

}  // namespace
