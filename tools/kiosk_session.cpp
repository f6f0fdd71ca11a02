// The kiosk session's language and keyboard (see kiosk_session.h).
#include "tools/kiosk_session.h"

#include <glib.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tool::session {
namespace {

// A value systemd's Environment= and the session's shell take as one word: letters, digits and
// a few marks, nothing systemd or the shell would read specially.
bool plainValue(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  for (unsigned char c : v)
    if (!g_ascii_isalnum(c) && std::string_view("_.@+-,()").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::pair<std::string, std::string> xkb(const std::string& keyboard) {
  const auto open = keyboard.find('(');
  if (open == std::string::npos) return {keyboard, ""};
  return {keyboard.substr(0, open), keyboard.substr(open + 1, keyboard.size() - open - 2)};
}

void check(const std::string& locale, const std::string& keyboard) {
  auto [layout, variant] = xkb(keyboard);
  const bool keyboardOk = plainValue(keyboard) && !layout.empty() &&
                          layout.find_first_of("()") == std::string::npos &&
                          (keyboard.find('(') == std::string::npos ||
                           (keyboard.back() == ')' && !variant.empty() &&
                            variant.find_first_of("()") == std::string::npos));
  if (!keyboardOk)
    throw std::runtime_error("--keyboard takes an XKB layout such as tr, or a layout with its variant such as "
                             "tr(f), not '" + keyboard + "'");
  if (!plainValue(locale) || locale.find_first_of("(),+") != std::string::npos)
    throw std::runtime_error("--locale takes a locale name such as tr_TR.UTF-8, not '" + locale + "'");
}

}  // namespace tool::session
