#pragma once
// What this machine has for a kiosk session: the keyboard layouts XKB knows (cage builds its
// keymap from them; an unknown one leaves the session with no keyboard at all), the generated
// locales, and the printers CUPS serves. Install and the printer command refuse a name the
// machine does not have, listing the ones it has. The readers run programs or read files; the
// rules are pure. Any thread.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tool::machine {

// ---- keyboard layouts ----

struct Layouts {
  std::set<std::string> layouts;
  std::map<std::string, std::set<std::string>> variants;  // by layout
};

// Pure. The layouts and variants of an XKB rules list (evdev.lst): "! layout" lines name a
// layout each, "! variant" lines a variant and, before the colon of its description, its layout.
Layouts parseXkbList(std::string_view text);

// The machine's XKB rules list, as cage's libxkbcommon reads them; absent when it has none.
std::optional<Layouts> xkbLayouts(const std::string& rules = "/usr/share/X11/xkb/rules");

// Pure. Refuses a keyboard ("tr", "tr(f)") whose layout or variant the machine does not have.
void checkKeyboard(const std::string& keyboard, const Layouts& have);

// ---- locales ----

// Pure. A locale name as the C library compares them: the code set in lower case without its
// marks ("tr_TR.UTF-8" and "tr_TR.utf8" are one locale).
std::string normLocale(std::string_view name);

// Pure. Refuses a locale that is not among the generated ones.
void checkLocale(const std::string& locale, const std::vector<std::string>& have);

// The machine's generated locales (locale -a).
std::vector<std::string> locales();

// ---- printers ----

// The queues the machine's CUPS serves (lpstat -e, which asks the server CUPS_SERVER names
// when set); throws when CUPS cannot be asked.
std::vector<std::string> cupsQueues();

// Refuses a printer that is not one of the queues (CUPS is asked only for a name that could be one).
void checkPrinter(const std::string& name,
                  const std::function<std::vector<std::string>()>& queuesOf = cupsQueues);

}  // namespace tool::machine
