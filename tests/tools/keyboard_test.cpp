// The keyboard of the kiosk session, as cage builds it from the unit's XKB_DEFAULT_* lines: the
// keys a person presses for a register's address on a Turkish keyboard give that address. The
// keymap is compiled by libxkbcommon from the system's XKB data, as cage compiles it, and the key
// presses are the evdev key codes of the keys printed with those characters.
#include <gtest/gtest.h>

#ifdef LV_HAVE_XKB
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/install_paths.h"
#include "tools/kiosk_unit.h"

namespace {

// The value of NAME in the unit's Environment= lines; "" when it has none.
std::string environment(const std::string& unit, const std::string& name) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Environment=" + name + "=", 0) == 0) return line.substr(13 + name.size());
  return "";
}

struct Press {
  int key;
  bool shift;
};

// What the keys type under the keymap that cage makes of the unit of a kiosk with this keyboard.
std::string typed(const std::string& keyboard, const std::vector<Press>& keys) {
  tool::paths::Kiosk k;
  k.user = "kasa";
  k.home = "/home/kasa";
  k.keyboard = keyboard;
  const std::string unit = tool::systemd::kioskUnitText(k);
  const std::string layout = environment(unit, "XKB_DEFAULT_LAYOUT"), variant = environment(unit, "XKB_DEFAULT_VARIANT");
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES),
                                                                 xkb_context_unref);
  const xkb_rule_names names{nullptr, nullptr, layout.c_str(), variant.c_str(), nullptr};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> map(
      xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
  if (!map) return "(no keymap for " + layout + " " + variant + ")";
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(map.get()), xkb_state_unref);
  const xkb_keycode_t shift = KEY_LEFTSHIFT + 8;  // XKB key codes are evdev's plus 8
  std::string out;
  for (const auto& p : keys) {
    if (p.shift) xkb_state_update_key(state.get(), shift, XKB_KEY_DOWN);
    char buf[16] = {};
    xkb_state_key_get_utf8(state.get(), static_cast<xkb_keycode_t>(p.key + 8), buf, sizeof buf);
    out += buf;
    if (p.shift) xkb_state_update_key(state.get(), shift, XKB_KEY_UP);
  }
  return out;
}

TEST(KioskKeyboard, AnAddressTypesAsPrintedOnTheKeys) {
  // "10.0.0.5:8095" on a Turkish Q keyboard: "." and ":" share the key right of "ç" (where a US
  // keyboard has "/"); on a Turkish F keyboard the key right of "m".
  auto address = [](int dot) {
    return std::vector<Press>{{KEY_1, false}, {KEY_0, false}, {dot, false}, {KEY_0, false}, {dot, false},
                              {KEY_0, false}, {dot, false},   {KEY_5, false}, {dot, true},  {KEY_8, false},
                              {KEY_0, false}, {KEY_9, false}, {KEY_5, false}};
  };
  struct Row {
    const char* what;
    std::string keyboard;
    int dot;
    std::string want;
  } rows[] = {
      {"the session's default, Turkish Q", tool::paths::Kiosk{}.keyboard, KEY_SLASH, "10.0.0.5:8095"},
      {"Turkish F", "tr(f)", KEY_DOT, "10.0.0.5:8095"},
      // What cage's default US layout made of the same keys.
      {"a US layout under a Turkish Q keyboard", "us", KEY_SLASH, "10/0/0/5?8095"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(typed(r.keyboard, address(r.dot)), r.want);
  }
}

}  // namespace
#endif
